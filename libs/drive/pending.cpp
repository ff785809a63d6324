#include "drive/pending.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

namespace drive {

namespace {

std::size_t pieces_for(std::uint64_t bytes) {
  return static_cast<std::size_t>((bytes + PendingContent::kPiece - 1) / PendingContent::kPiece);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// Asks for huge pages in the part of [p, p + n) that covers whole ones: memory a large content
// is about to be written into, which with small pages costs a fault for every 4 KiB.
void advise_huge(const void* p, std::size_t n) {
  constexpr std::uintptr_t kHuge = PendingContent::kPiece;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const auto from = (at + kHuge - 1) & ~(kHuge - 1);
  const auto to = (at + n) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

namespace {

// Huge pieces given back by pending copies stored or dropped, for the next large file: memory
// new to the process costs the system a fault and the zeroing of every page (and, on a virtual
// machine, its host the backing of it), several times the copy of a WRITE into it.
// Small pieces (of a small file, mapped in small pages) are kept too, a few: a copy of many small
// files maps a piece for each, and the system's work on a new mapping (its page tables, the
// fault of its first page) and on giving it back (a flush of every processor's TLB) is what
// such a WRITE spends its time on. What they hold resident is the few pages a small file
// touched.
struct SparePieces {
  std::mutex mu;
  std::vector<std::uint8_t*> pieces;
  std::vector<std::uint8_t*> small;
  std::chrono::steady_clock::time_point used{};
};
constexpr std::size_t kSmallSpares = 16;

SparePieces& spare_pieces() {
  static SparePieces* spare = new SparePieces;  // outlives every piece, at exit too
  return *spare;
}

// A spare piece of the kind `list` keeps, or null when none is left.
std::uint8_t* take_spare(std::vector<std::uint8_t*> SparePieces::*list) {
  auto& spare = spare_pieces();
  std::lock_guard lock(spare.mu);
  auto& kept = spare.*list;
  if (kept.empty()) return nullptr;
  auto* p = kept.back();
  kept.pop_back();
  spare.used = std::chrono::steady_clock::now();
  return p;
}

// What is kept at most: enough for a large file written after another, little beside the
// memory of the machine.
std::size_t spare_piece_bound() {
  static const std::size_t bound = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::uint64_t{256} << 20, machine_memory() / 16) /
      PendingContent::kPiece);
  return bound;
}

}  // namespace

void PendingContent::Unmap::operator()(std::uint8_t* piece) const noexcept {
  {
    auto& spare = spare_pieces();
    std::lock_guard lock(spare.mu);
    auto& kept = huge ? spare.pieces : spare.small;
    if (kept.size() < (huge ? spare_piece_bound() : kSmallSpares)) {
      try {
        kept.push_back(piece);
        spare.used = std::chrono::steady_clock::now();
        return;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  ::munmap(piece, kPiece);
}

std::uint64_t release_spare_pieces(std::chrono::steady_clock::duration idle) {
  std::vector<std::uint8_t*> going;
  {
    auto& spare = spare_pieces();
    std::lock_guard lock(spare.mu);
    if ((spare.pieces.empty() && spare.small.empty()) ||
        std::chrono::steady_clock::now() - spare.used < idle)
      return 0;
    going.swap(spare.pieces);
    going.insert(going.end(), spare.small.begin(), spare.small.end());
    spare.small.clear();
  }
  for (auto* p : going) ::munmap(p, PendingContent::kPiece);
  return going.size() * std::uint64_t{PendingContent::kPiece};
}

std::uint64_t spare_piece_bytes() {
  auto& spare = spare_pieces();
  std::lock_guard lock(spare.mu);
  return (spare.pieces.size() + spare.small.size()) * std::uint64_t{PendingContent::kPiece};
}

PendingContent::Piece PendingContent::new_piece(bool huge, bool& zeros) {
  constexpr int kProt = PROT_READ | PROT_WRITE;
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS;
  zeros = true;
  if (!huge) {
    if (auto* p = take_spare(&SparePieces::small)) {
      zeros = false;
      return Piece(p);
    }
    void* p = ::mmap(nullptr, kPiece, kProt, kFlags, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return Piece(static_cast<std::uint8_t*>(p));
  }
  if (auto* p = take_spare(&SparePieces::pieces)) {
    zeros = false;
    return Piece(p, Unmap{true});
  }
  // A huge page lies on a boundary of its size: twice the size is mapped, and what lies outside
  // the aligned piece is given back at once.
  void* raw = ::mmap(nullptr, 2 * kPiece, kProt, kFlags, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto from = reinterpret_cast<std::uintptr_t>(raw);
  const auto at = (from + kPiece - 1) & ~std::uintptr_t{kPiece - 1};
  if (at > from) ::munmap(raw, at - from);
  if (const auto tail = from + 2 * kPiece - (at + kPiece); tail > 0) {
    ::munmap(reinterpret_cast<void*>(at + kPiece), tail);
  }
  // Only a hint: without huge pages to give, the system maps small ones.
  (void)::madvise(reinterpret_cast<void*>(at), kPiece, MADV_HUGEPAGE);
  return Piece(reinterpret_cast<std::uint8_t*>(at), Unmap{true});
}

PendingContent::PendingContent(base::ByteView content) {
  write(0, content);
}

void PendingContent::copy_in(std::uint64_t at, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const auto in_piece = static_cast<std::size_t>(at % kPiece);
    const auto step = std::min(n, kPiece - in_piece);
    std::memcpy(pieces_[static_cast<std::size_t>(at / kPiece)].get() + in_piece, p, step);
    at += step;
    p += step;
    n -= step;
  }
}

void PendingContent::copy_out(std::uint64_t at, std::uint8_t* p, std::size_t n) const {
  if (pieces_.empty()) {
    if (n > 0) std::memcpy(p, small_.data() + at, n);
    return;
  }
  while (n > 0) {
    const auto in_piece = static_cast<std::size_t>(at % kPiece);
    const auto step = std::min(n, kPiece - in_piece);
    if (const auto* piece = pieces_[static_cast<std::size_t>(at / kPiece)].get()) {
      std::memcpy(p, piece + in_piece, step);
    } else {
      std::memset(p, 0, step);
    }
    at += step;
    p += step;
    n -= step;
  }
}

void PendingContent::zero(std::uint64_t from, std::uint64_t to) {
  while (from < to) {
    const auto in_piece = static_cast<std::size_t>(from % kPiece);
    const auto step =
        static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kPiece - in_piece));
    if (auto* piece = pieces_[static_cast<std::size_t>(from / kPiece)].get()) {
      std::memset(piece + in_piece, 0, step);
    }
    from += step;
  }
}

void PendingContent::move_to_pieces() {
  pieces_.reserve(1);
  bool zeros = true;
  auto first = new_piece(false, zeros);
  // Past held_ a piece's bytes mean nothing: a spare one needs no zeroing here.
  std::memcpy(first.get(), small_.data(), small_.size());
  pieces_.push_back(std::move(first));
  ++resident_pieces_;
  base::Bytes().swap(small_);
}

void PendingContent::write(std::uint64_t offset, base::ByteView data) {
  if (data.empty()) {
    size_ = std::max(size_, offset);
    return;
  }
  const std::uint64_t end = offset + data.size();
  if (pieces_.empty()) {
    if (end <= kHeapBytes) {
      // A gap before the write reads as zeros: the buffer grows by zeros up to it.
      if (small_.size() < end) small_.resize(static_cast<std::size_t>(end), 0);
      std::memcpy(small_.data() + offset, data.data(), data.size());
      held_ = small_.size();
      size_ = std::max(size_, end);
      return;
    }
    if (held_ > 0) move_to_pieces();
  }
  const std::uint64_t new_held = std::max(held_, end);
  const auto first = static_cast<std::size_t>(offset / kPiece);
  const auto last = static_cast<std::size_t>((end - 1) / kPiece);
  // Every new piece is made before anything changes, so that a failed allocation leaves the
  // content as it was. Only the pieces this write reaches are made.
  std::vector<Piece> fresh;
  std::vector<bool> fresh_zeros;
  std::size_t missing = 0;
  for (auto i = first; i <= last; ++i) missing += i >= pieces_.size() || !pieces_[i];
  fresh.reserve(missing);
  fresh_zeros.reserve(missing);
  // A file is large when it reaches past its first piece, or when a write fills a good part of
  // one; small files, the most of them, keep to small pages, of which they touch only a few.
  const bool large = last > 0 || data.size() >= kPiece / 4;
  while (fresh.size() < missing) {
    bool zeros = true;
    fresh.push_back(new_piece(large, zeros));
    fresh_zeros.push_back(zeros);
  }
  pieces_.reserve(pieces_for(new_held));
  // What lay past the old end of the bytes in its piece now lies before this write or between
  // its bytes and the new end: it reads as zeros.
  if (offset > held_) zero(held_, std::min<std::uint64_t>(offset, pieces_for(held_) * kPiece));
  pieces_.resize(pieces_for(new_held));
  std::size_t next = 0;
  for (auto i = first; i <= last; ++i) {
    if (pieces_[i]) continue;
    const bool zeros = fresh_zeros[next];
    pieces_[i] = std::move(fresh[next++]);
    ++resident_pieces_;
    // A new piece reads as zeros where this write does not cover it, up to the new end: a new
    // mapping is zeros without a byte of it touched, a spare one is zeroed there.
    if (zeros) continue;
    const std::uint64_t piece_start = std::uint64_t{i} * kPiece;
    const std::uint64_t piece_end = piece_start + kPiece;
    auto* p = pieces_[i].get();
    if (offset > piece_start) std::memset(p, 0, static_cast<std::size_t>(offset - piece_start));
    const auto zero_to = std::min(piece_end, new_held);
    if (end < zero_to) {
      std::memset(p + (end - piece_start), 0, static_cast<std::size_t>(zero_to - end));
    }
  }
  copy_in(offset, data.data(), data.size());
  held_ = new_held;
  size_ = std::max(size_, end);
}

void PendingContent::resize(std::uint64_t size) {
  if (pieces_.empty()) {
    if (size < held_) {
      small_.resize(static_cast<std::size_t>(size));
      held_ = size;
      if (held_ == 0) base::Bytes().swap(small_);
    }
    size_ = size;
    return;
  }
  if (size < held_) {
    held_ = size;
    const auto keep = pieces_for(held_);
    for (auto i = keep; i < pieces_.size(); ++i) resident_pieces_ -= pieces_[i] != nullptr;
    pieces_.resize(keep);
  }
  size_ = size;
}

base::Bytes PendingContent::read(std::uint64_t offset, std::uint64_t count) const {
  if (offset >= size_) return {};
  const std::uint64_t end = std::min(size_, offset + std::min(count, size_ - offset));
  base::Bytes out(static_cast<std::size_t>(end - offset), 0);
  if (offset < held_) {
    const auto from_held = std::min(end, held_) - offset;
    copy_out(offset, out.data(), static_cast<std::size_t>(from_held));
  }
  return out;
}

base::Bytes PendingContent::whole() const {
  if (pieces_.empty()) {
    base::Bytes out;
    out.reserve(static_cast<std::size_t>(size_));
    out.assign(small_.begin(), small_.end());
    out.resize(static_cast<std::size_t>(size_), 0);
    return out;
  }
  base::Bytes out;
  out.reserve(static_cast<std::size_t>(size_));
  if (size_ >= 4 * kPiece) advise_huge(out.data(), out.capacity());
  for (std::uint64_t at = 0; at < held_; at += kPiece) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, held_ - at));
    if (const auto* p = pieces_[static_cast<std::size_t>(at / kPiece)].get()) {
      out.insert(out.end(), p, p + n);
    } else {
      out.resize(out.size() + n, 0);
    }
  }
  out.resize(static_cast<std::size_t>(size_), 0);
  return out;
}

std::uint64_t store_need(std::uint64_t size, std::uint64_t base) {
  return saturating_add(saturating_mul(size, 4), saturating_mul(base, 2));
}

std::uint64_t machine_memory() {
  std::uint64_t memory = UINT64_MAX;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) {
    memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  }
  for (int which : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit r{};
    if (::getrlimit(which, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
      memory = std::min(memory, static_cast<std::uint64_t>(r.rlim_cur));
    }
  }
  if (const char* given = std::getenv("KESTRELLE_DRIVE_MEMORY"); given != nullptr && *given) {
    const std::string_view text(given);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && p == text.data() + text.size()) memory = std::min(memory, v);
  }
  return memory;
}

SharedTotal::Share::Share(Share&& other) noexcept
    : total_(std::exchange(other.total_, nullptr)), amount_(std::exchange(other.amount_, 0)) {}

SharedTotal::Share& SharedTotal::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    (void)set(0);
    total_ = std::exchange(other.total_, nullptr);
    amount_ = std::exchange(other.amount_, 0);
  }
  return *this;
}

SharedTotal::Share::~Share() { (void)set(0); }

bool SharedTotal::Share::set(std::uint64_t amount) {
  if (total_ == nullptr || amount == amount_) {
    if (total_ == nullptr) amount_ = amount;
    return true;
  }
  auto& total = total_->total_;
  auto now = total.load();
  while (true) {
    const auto next = saturating_add(now - amount_, amount);
    if (amount > amount_ && next > total_->limit()) return false;
    if (total.compare_exchange_weak(now, next)) break;
  }
  amount_ = amount;
  return true;
}

SharedTotal& store_budget() {
  static SharedTotal budget(machine_memory());
  return budget;
}

}  // namespace drive
