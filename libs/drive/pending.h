#pragma once
// The content of a document a client is writing, before it is stored, and what storing it will
// take.
//
// The bytes are held in pieces of a fixed size, so that a file written front to back (a copy,
// a save) grows by one new piece at a time: nothing already written is moved again, and no
// byte is zeroed only to be written over. Only pieces something was written to are held: a
// gap a WRITE leaves before it, like the tail a larger size adds, is a length that reads as
// zeros, however large. The pieces of a large file are mapped in huge pages: memory new to the
// process costs a fault for every page first written, and with small pages those faults, not
// the copy, are what a large WRITE spends its time on.
//
// A small file (most files are) keeps its bytes in one buffer of the heap instead, until it
// grows past kHeapBytes: a piece is a mapping of its own, and a copy of many small files paid
// the system's work of making, first touching and giving back a mapping for each of them.
//
// Storing a document makes it whole and then compressed and sealed copies of it, beside the
// stored version it is merged against. StoreBudget keeps the sum of what every pending
// document of the process would take so within what the machine gives, so that a client is
// told NOSPC when it writes instead of the store failing later for want of memory.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"

namespace drive {

class PendingContent {
 public:
  // A huge page of the processor.
  static constexpr std::size_t kPiece = std::size_t{2} << 20;
  // Up to this many bytes held, the content is one heap buffer (below what the allocator maps
  // on its own).
  static constexpr std::size_t kHeapBytes = std::size_t{64} << 10;

  PendingContent() = default;
  explicit PendingContent(base::ByteView content);

  std::uint64_t size() const { return size_; }
  // Up to where bytes were written (the rest, to size(), reads as zeros).
  std::uint64_t held() const { return held_; }
  // The memory the bytes take: the heap buffer of a small file, else a piece for every
  // stretch of kPiece bytes written to.
  std::uint64_t resident() const { return small_.capacity() + resident_pieces_ * kPiece; }
  // Whether the bytes are held in pieces (a file that grew past kHeapBytes).
  bool in_pieces() const { return !pieces_.empty(); }

  // May throw std::bad_alloc; nothing has changed then.
  void write(std::uint64_t offset, base::ByteView data);
  void resize(std::uint64_t size);
  // Up to `count` bytes from `offset` (none at or past the end).
  base::Bytes read(std::uint64_t offset, std::uint64_t count) const;
  // The whole content, the zeros written out: what is stored.
  base::Bytes whole() const;

 private:
  // Copies `n` bytes between the content at `at` and `p`, piece by piece (a piece not held
  // reads as zeros).
  void copy_in(std::uint64_t at, const std::uint8_t* p, std::size_t n);
  void copy_out(std::uint64_t at, std::uint8_t* p, std::size_t n) const;
  void zero(std::uint64_t from, std::uint64_t to);
  // The heap buffer's bytes moved into a first piece, before a write past kHeapBytes. Throws
  // std::bad_alloc, nothing changed then.
  void move_to_pieces();

  // kPiece bytes mapped for a piece. When it goes, a piece in huge pages is kept as a spare
  // (see release_spare_pieces()) for the next large file, within a bound; any other is given
  // back to the system.
  struct Unmap {
    bool huge = false;
    void operator()(std::uint8_t* piece) const noexcept;
  };
  using Piece = std::unique_ptr<std::uint8_t[], Unmap>;
  // A piece for a write: in huge pages when `huge`, a spare one when there is one. `zeros`
  // tells whether it holds zeros (a new mapping) or what it held before (a spare). Throws
  // std::bad_alloc.
  static Piece new_piece(bool huge, bool& zeros);

  // While pieces_ is empty: the bytes of [0, held_), the zeros of gaps written out.
  base::Bytes small_;
  // One per kPiece bytes of [0, held_); null where nothing was written, which reads as zeros.
  // Past held_ the last piece's bytes mean nothing.
  std::vector<Piece> pieces_;
  std::size_t resident_pieces_ = 0;
  std::uint64_t held_ = 0;
  std::uint64_t size_ = 0;
};

// Gives the spare pieces back to the system when none was taken or kept for `idle`: memory a
// large file held does not stay with the process once large files stop coming. The bytes given
// back.
std::uint64_t release_spare_pieces(std::chrono::steady_clock::duration idle);
// The bytes of the spare pieces kept now.
std::uint64_t spare_piece_bytes();

// The most storing a document of `size` bytes, written from a stored version of `base` bytes,
// takes at once: the pieces, the whole content, its compressed and its sealed copy (neither is
// known to be smaller before it is made), the version written from and the stored one read
// again to merge against.
std::uint64_t store_need(std::uint64_t size, std::uint64_t base);

// The memory this machine gives the drive: the physical memory, or less where the address
// space or data of the process is limited, or KESTRELLE_DRIVE_MEMORY (bytes) says less.
std::uint64_t machine_memory();

// A total that shares add to and give back when they go.
class SharedTotal {
 public:
  explicit SharedTotal(std::uint64_t limit = UINT64_MAX) : limit_(limit) {}
  SharedTotal(const SharedTotal&) = delete;
  SharedTotal& operator=(const SharedTotal&) = delete;

  class Share {
   public:
    Share() = default;
    explicit Share(SharedTotal& total) : total_(&total) {}
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();
    // Makes this share `amount`. A larger share that would take the total past its limit is
    // refused (false), and nothing changes; a smaller one always succeeds.
    bool set(std::uint64_t amount);
    std::uint64_t amount() const { return amount_; }

   private:
    SharedTotal* total_ = nullptr;
    std::uint64_t amount_ = 0;
  };

  std::uint64_t total() const { return total_.load(); }
  std::uint64_t limit() const { return limit_.load(); }
  void set_limit(std::uint64_t limit) { limit_.store(limit); }

 private:
  std::atomic<std::uint64_t> total_ = 0;
  std::atomic<std::uint64_t> limit_;
};

// What all pending documents of this process would take to store (store_need of each), within
// machine_memory() unless set otherwise.
SharedTotal& store_budget();

}  // namespace drive
