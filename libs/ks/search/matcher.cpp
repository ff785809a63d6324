/*
 * Ranks a list of texts against a pattern by cutting the work into chunks that the workers and the
 * ticking caller claim from one shared counter. reparse() builds a Job and wakes the workers; each
 * chunk is scored and sorted on its own, and the tick() that sees the last one done merges them
 * into matched_. A newer pattern, add() or the destructor stops a job through its cancelled flag,
 * which is read between chunks. mu_ guards the current job and the count of busy workers; each
 * job's own mutex guards its results.
 */
#include "ks/search/matcher.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <system_error>
#include <type_traits>
#include <variant>

namespace ks::search {

namespace {

// Items per unit of work: large enough that claiming one costs nothing next to scoring it,
// small enough that a new pattern interrupts the old one quickly.
constexpr std::size_t kChunk = 512;

// Only the ends are trimmed: "  a b " counts 3, and a text of nothing but white space counts 0.
std::uint32_t trimmed_length(const Haystack& h) {
  return std::visit(
      [](const auto& s) {
        std::size_t b = 0, e = s.size();
        auto white = [](char32_t c) { return char_class(c, U"") == CharClass::kWhite; };
        auto at = [&](std::size_t i) -> char32_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::string>) {
            // Where char is signed, a byte above 127 would otherwise widen to a huge code point.
            return static_cast<unsigned char>(s[i]);
          } else {
            return s[i];
          }
        };
        while (b < e && white(at(b))) ++b;
        while (e > b && white(at(e - 1))) --e;
        return static_cast<std::uint32_t>(e - b);
      },
      h.chars);
}

}  // namespace

struct Matcher::Job {
  std::shared_ptr<const Pattern> pattern;
  // The items to score: all of them when `all`, else these.
  bool all = true;
  std::vector<std::uint32_t> candidates;
  std::size_t total = 0;
  std::size_t chunks = 0;
  std::atomic<std::size_t> next_chunk{0};
  std::atomic<bool> cancelled{false};

  std::mutex mu;
  std::condition_variable done_cv;
  std::size_t done = 0;
  std::vector<std::vector<Scored>> parts;  // one per chunk, each sorted
  bool published = false;

  std::uint32_t item_at(std::size_t k) const {
    return all ? static_cast<std::uint32_t>(k) : candidates[k];
  }
  bool has_work() const { return !cancelled.load() && next_chunk.load() < chunks; }
};

Matcher::Matcher(MatcherConfig config, std::size_t threads) : config_(std::move(config)) {
  // An empty pattern stands in until the first ranking, so matched_pattern() and positions() have
  // something to dereference.
  matched_pattern_ = std::make_shared<const Pattern>();
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      workers_.emplace_back([this] { worker_loop(); });
    } catch (const std::system_error&) {
      break;  // tick() does the work on the caller's thread
    }
  }
}

Matcher::~Matcher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    if (job_) job_->cancelled = true;
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
}

// Call with mu_ held. A cancelled job reports no work, so no worker can start on it again; waiting
// releases mu_, which the busy workers need to count themselves out. On return the lock is held
// and nobody reads items_.
void Matcher::wait_idle(std::unique_lock<std::mutex>& lock) {
  if (job_) job_->cancelled = true;
  idle_cv_.wait(lock, [&] { return active_ == 0; });
}

void Matcher::add(std::string_view text) {
  std::unique_lock lock(mu_);
  wait_idle(lock);  // workers read the items without a lock
  // The cancelled job can never complete, so keeping it would make tick() report running forever.
  // matched() keeps the old ranking until the next reparse.
  job_.reset();
  Item item{make_haystack(text), 0};
  item.length = trimmed_length(item.text);
  items_.push_back(std::move(item));
  // The new text is not in matched_, so the next reparse must look at everything even if it
  // appends.
  matched_complete_ = false;
}

void Matcher::reparse(std::string_view text, CaseMatching cases, Normalization normalization,
                      bool append) {
  auto pattern =
      std::make_shared<const Pattern>(Pattern::parse(text, config_, cases, normalization));
  auto job = std::make_shared<Job>();
  job->pattern = pattern;
  // The comparison is with the last published pattern, not the last one set: if "n" finished and
  // "no" was replaced midway, "not" is checked against "n" and starts from its matches.
  if (append && matched_complete_ && pattern->narrows(*matched_pattern_)) {
    job->all = false;
    job->candidates = matched_;
    job->total = job->candidates.size();
  } else {
    job->total = items_.size();
  }
  if (pattern->empty()) {
    // Everything matches, in the order added: nothing to score.
    job->total = 0;
    job->all = true;
  }
  // Rounds up: 1300 items make 3 chunks, the last holding 276. Zero items make zero chunks, which
  // the next tick publishes at once.
  job->chunks = (job->total + kChunk - 1) / kChunk;
  job->parts.resize(job->chunks);
  {
    std::lock_guard lock(mu_);
    if (job_) job_->cancelled = true;
    job_ = job;
  }
  work_cv_.notify_all();
}

void Matcher::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stop_ || (job_ && job_->has_work()); });
    if (stop_) return;
    // The copy keeps the job alive if reparse() replaces job_ while this worker is still scoring.
    // active_ goes up under the same lock, so wait_idle() cannot overlook the worker.
    auto job = job_;
    ++active_;
    lock.unlock();
    run_chunks(*job, false, {});
    lock.lock();
    --active_;
    idle_cv_.notify_all();
  }
}

void Matcher::run_chunks(Job& job, bool until_deadline,
                         std::chrono::steady_clock::time_point deadline) {
  std::vector<Scored> part;
  // The deadline is checked after a unit of work, so every tick moves the work on by at least
  // one unit, even with no worker threads and a timeout of zero.
  for (bool first = true;; first = false) {
    if (job.cancelled.load()) return;
    if (!first && until_deadline && std::chrono::steady_clock::now() >= deadline) return;
    // Each index is handed out once, so no two threads score the same chunk.
    const std::size_t k = job.next_chunk.fetch_add(1);
    if (k >= job.chunks) return;
    part.clear();
    const std::size_t end = std::min(job.total, (k + 1) * kChunk);
    for (std::size_t i = k * kChunk; i < end; ++i) {
      const std::uint32_t item = job.item_at(i);
      const Item& it = items_[item];
      if (auto s = job.pattern->score(config_, it.text)) part.push_back({*s, it.length, item});
    }
    // The item index settles every tie, so the order does not depend on which thread scored what.
    std::sort(part.begin(), part.end(), [](const Scored& a, const Scored& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.length != b.length) return a.length < b.length;
      return a.item < b.item;
    });
    // Storing the part and counting it under one lock means that whoever sees done reach chunks
    // also sees all parts; publish() then reads them without locking.
    std::lock_guard lock(job.mu);
    job.parts[k] = std::move(part);
    part = {};
    if (++job.done == job.chunks) job.done_cv.notify_all();
  }
}

void Matcher::publish(Job& job) {
  job.published = true;
  matched_pattern_ = job.pattern;
  matched_complete_ = true;
  last_examined_ = job.total;
  matched_.clear();
  if (job.pattern->empty()) {
    matched_.resize(items_.size());
    std::iota(matched_.begin(), matched_.end(), 0u);
    // The job's total was set to 0 for the empty pattern, yet every text counts as examined.
    last_examined_ = items_.size();
    return;
  }
  // The parts are sorted; merge them pairwise, doubling the run length each pass.
  std::vector<Scored> all;
  std::vector<std::size_t> bounds{0};
  for (auto& p : job.parts) {
    all.insert(all.end(), p.begin(), p.end());
    bounds.push_back(all.size());
  }
  const auto better = [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.length != b.length) return a.length < b.length;
    return a.item < b.item;
  };
  // bounds holds the run edges, one more than there are runs. Five runs become three, then two,
  // then one; a run without a partner is carried over by the even-size check below.
  while (bounds.size() > 2) {
    std::vector<std::size_t> next{0};
    for (std::size_t i = 0; i + 2 < bounds.size(); i += 2) {
      std::inplace_merge(all.begin() + static_cast<std::ptrdiff_t>(bounds[i]),
                         all.begin() + static_cast<std::ptrdiff_t>(bounds[i + 1]),
                         all.begin() + static_cast<std::ptrdiff_t>(bounds[i + 2]), better);
      next.push_back(bounds[i + 2]);
    }
    if (bounds.size() % 2 == 0) next.push_back(bounds.back());
    bounds = std::move(next);
  }
  matched_.reserve(all.size());
  for (const auto& s : all) matched_.push_back(s.item);
  job.parts.clear();
}

MatcherStatus Matcher::tick(std::uint32_t timeout_ms) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    job = job_;
  }
  if (!job || job->published) return {false, false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  run_chunks(*job, true, deadline);
  std::unique_lock lock(job->mu);
  // Chunks claimed by workers may still be in progress when the caller finds none left, so the
  // remaining time is spent waiting for them.
  const bool done =
      job->done_cv.wait_until(lock, deadline, [&] { return job->done == job->chunks; });
  if (!done) return {true, false};
  lock.unlock();
  publish(*job);
  return {false, true};
}

std::vector<std::uint32_t> Matcher::positions(std::uint32_t item) const {
  if (item >= items_.size()) return {};
  return matched_pattern_->positions(config_, items_[item].text);
}

}  // namespace ks::search
