#pragma once
// The fuzzy matcher over a list of texts: a pattern is set, its matching runs on the matcher's
// own worker threads (and on the caller's thread while it ticks), and the finished ranking is
// read back. When the new pattern narrows the previous one (the user typed further characters)
// only the texts that matched the previous pattern are looked at again.
//
//   Matcher m(MatcherConfig{});
//   for (auto& path : paths) m.add(path);
//   m.reparse("notes", CaseMatching::kSmart, Normalization::kSmart, /*append=*/false);
//   while (m.tick(10).running) {}
//   for (std::uint32_t item : m.matched()) ...       // best first
//
// Ranking: score descending, then the shorter text (in characters, white space at either end not
// counted), then the earlier added. The empty pattern matches every text, in the order added.
// One thread at a time uses a Matcher; its workers stop and are joined when it is destroyed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "ks/search/chars.h"
#include "ks/search/pattern.h"
#include "ks/search/score.h"

namespace ks::search {

struct MatcherStatus {
  bool running = false;  // the current pattern's ranking is not finished yet
  bool changed = false;  // this tick published a new ranking
};

class Matcher {
 public:
  // `threads` 0: one per hardware thread. Threads that cannot be started are done without; the
  // ticking caller does the work then.
  explicit Matcher(MatcherConfig config, std::size_t threads = 0);
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;
  ~Matcher();

  const MatcherConfig& config() const { return config_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Appends one text; it is matched from the next reparse on.
  void add(std::string_view text);
  std::size_t item_count() const { return items_.size(); }

  // Starts matching `text`. `append` says the text extends the previous one; the matcher still
  // checks that the new pattern narrows the last finished one before it looks only at that
  // pattern's matches (a grown negated atom, for one, matches more, not less).
  void reparse(std::string_view text, CaseMatching cases, Normalization normalization, bool append);

  // Works on and waits for the current pattern for about `timeout_ms` milliseconds at most, and
  // for at least one unit of work, so that ticking alone always finishes it.
  MatcherStatus tick(std::uint32_t timeout_ms);

  // The last finished ranking, as item indices in the order they were added.
  const std::vector<std::uint32_t>& matched() const { return matched_; }
  // The pattern of that ranking.
  const Pattern& matched_pattern() const { return *matched_pattern_; }
  // How many texts the last finished search scored (all of them, or the previous matches).
  std::size_t last_examined() const { return last_examined_; }

  // The positions that the ranking's pattern matched in item `item` (Pattern::positions).
  std::vector<std::uint32_t> positions(std::uint32_t item) const;

 private:
  struct Item {
    Haystack text;
    std::uint32_t length = 0;  // characters, white space at either end left out
  };
  struct Scored {
    int score;
    std::uint32_t length;
    std::uint32_t item;
  };
  struct Job;

  void worker_loop();
  void run_chunks(Job& job, bool until_deadline, std::chrono::steady_clock::time_point deadline);
  void wait_idle(std::unique_lock<std::mutex>& lock);
  void publish(Job& job);

  MatcherConfig config_;
  std::vector<Item> items_;
  std::vector<std::uint32_t> matched_;
  std::shared_ptr<const Pattern> matched_pattern_;
  std::size_t last_examined_ = 0;
  bool matched_complete_ = false;  // matched_ holds every match of matched_pattern_

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::shared_ptr<Job> job_;
  std::size_t active_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace ks::search
