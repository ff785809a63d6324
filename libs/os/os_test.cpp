/*
 * Checks the small system helpers: random bytes, the home folder, the machine's description, time
 * zone offsets and the mapping of error codes. Expected values come from the system itself where
 * they differ between machines (uname, strerror) and are written out where they are fixed. Tests
 * that change HOME or TZ hold an EnvGuard, since the environment is shared by the whole process
 * and would leak into later tests.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <set>

#include "os/io_error.h"
#include "os/random.h"
#include "os/system_info.h"

namespace os {
namespace {

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // Copied into a string, because a later setenv may invalidate the pointer getenv returned.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // A variable that was not set is removed again rather than set to something.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SecureRandom, FillsLargeAndEmptyBuffers) {
  std::vector<std::uint8_t> big(1 << 20, 0);
  secure_random(big);
  // A megabyte of kernel randomness holds every byte value.
  std::set<std::uint8_t> values(big.begin(), big.end());
  // Each value is expected about 1048576 / 256 = 4096 times, so one missing means that part of the
  // buffer was not filled, not bad luck.
  EXPECT_EQ(values.size(), 256u);
  std::array<std::uint8_t, 32> a{}, b{};
  secure_random(a);
  secure_random(b);
  EXPECT_NE(a, b);
  // With nothing to fill, the loop in secure_random ends before its first system call.
  secure_random(std::span<std::uint8_t>());
}

TEST(HomeDir, PrefersHomeThenThePasswdEntry) {
  EnvGuard guard("HOME");
  ::setenv("HOME", "/tmp/somewhere-else", 1);
  EXPECT_EQ(home_dir(), std::filesystem::path("/tmp/somewhere-else"));
  ::setenv("HOME", "", 1);
  // Kept to compare with the answer once HOME is unset: both must come from the same passwd entry.
  auto from_passwd = home_dir();
  ASSERT_TRUE(from_passwd.has_value());
  EXPECT_FALSE(from_passwd->empty());
  ::unsetenv("HOME");
  EXPECT_EQ(home_dir(), from_passwd);
}

TEST(SystemInfo, DescribesThisMachine) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const SystemInfo info = system_info();
  EXPECT_EQ(info.os_name, u.sysname);
  EXPECT_EQ(info.os_release, u.release);
  EXPECT_EQ(info.cpu_arch, u.machine);
  const std::string os = os_description(info);
  EXPECT_TRUE(os.ends_with(std::string(u.sysname) + " " + u.release)) << os;
  EXPECT_TRUE(cpu_description(info).starts_with(u.machine));

  SystemInfo bare{"Linux", "6.1", "", "x86_64", ""};
  EXPECT_EQ(os_description(bare), "Linux 6.1");
  EXPECT_EQ(cpu_description(bare), "x86_64");
  // Fixed input pins the order and the separators: the distribution comes before the kernel's name
  // and release, the architecture before the processor.
  SystemInfo full{"Linux", "6.1", "Debian GNU/Linux 12 (bookworm)", "x86_64", "Xeon"};
  EXPECT_EQ(os_description(full), "Debian GNU/Linux 12 (bookworm), Linux 6.1");
  EXPECT_EQ(cpu_description(full), "x86_64, Xeon");
}

TEST(LocalTime, OffsetFollowsTheTimeZone) {
  EnvGuard guard("TZ");
  struct Case {
    const char* tz;
    std::time_t when;
    long offset;
  };
  // POSIX zone strings count hours west of UTC, so the sign flips: CET-1 gives +3600 and EST5
  // gives -18000. They carry their own summer time rules, so the results do not depend on an
  // installed zone database. The last case covers an offset that is not a whole hour: 5 * 3600 +
  // 1800 = 19800.
  const Case cases[] = {
      {"UTC0", 0, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1700000000, 3600},  // November: winter time
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1720000000, 7200},  // July: summer time
      {"EST5EDT,M3.2.0,M11.1.0", 1700000000, -5 * 3600},
      {"<+0530>-5:30", 1700000000, 5 * 3600 + 1800},
  };
  // Changing TZ alone only alters the environment; tzset makes the C library take up the new zone
  // before the offset is asked for.
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(local_utc_offset_seconds(c.when), c.offset) << c.tz;
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(IoError, KindsAndMessagesFromTheSystem) {
  struct Case {
    int code;
    IoErrorKind kind;
    std::string_view name;
  };
  // EACCES and EPERM share one kind, so the code is needed to tell them apart; EIO stands for the
  // codes that have no kind of their own.
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound, "NotFound"},
      {EACCES, IoErrorKind::PermissionDenied, "PermissionDenied"},
      {EPERM, IoErrorKind::PermissionDenied, "PermissionDenied"},
      {EEXIST, IoErrorKind::AlreadyExists, "AlreadyExists"},
      {EINVAL, IoErrorKind::InvalidInput, "InvalidInput"},
      {ENOSPC, IoErrorKind::StorageFull, "StorageFull"},
      {EPIPE, IoErrorKind::BrokenPipe, "BrokenPipe"},
      {EAGAIN, IoErrorKind::WouldBlock, "WouldBlock"},
      {EIO, IoErrorKind::Uncategorized, "Uncategorized"},
  };
  for (const auto& c : cases) {
    IoError e = IoError::from_errno(c.code);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(io_error_kind_name(e.kind), c.name);
    EXPECT_EQ(e.os_code, c.code);
    EXPECT_EQ(e.message, std::strerror(c.code));
  }
  // make_error_code yields a code of the generic category, not the system one, and it must still
  // be mapped as EEXIST is.
  EXPECT_EQ(IoError::from_error_code(std::make_error_code(std::errc::file_exists)).kind,
            IoErrorKind::AlreadyExists);
  EXPECT_EQ(io_error_kind_name(IoErrorKind::Uncategorized), "Uncategorized");
  EXPECT_EQ(io_error_kind_name(IoErrorKind::Other), "Other");
}

}  // namespace
}  // namespace os
