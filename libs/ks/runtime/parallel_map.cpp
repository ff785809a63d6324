#include "ks/runtime/parallel_map.h"

#include <algorithm>

namespace ks::runtime::detail {

void run_bounded(std::size_t n, std::size_t limit, Pool& pool,
                 const std::function<bool(std::size_t)>& work) {
  if (n == 0) return;
  if (limit == 0) limit = cpu_count();
  const std::size_t helpers = std::min({limit, n, pool.size() + 1}) - 1;

  struct State {
    std::size_t n;
    const std::function<bool(std::size_t)>* work;
    std::mutex mu;
    std::condition_variable cv;
    std::size_t next = 0;
    std::size_t running = 0;
    bool stop = false;
  };
  auto state = std::make_shared<State>();
  state->n = n;
  state->work = &work;

  // Every claim happens under the lock and is counted in `running` until its work is done, so
  // the caller's wait below covers every index handed out; later jobs find nothing to claim.
  auto drain = [](State& s) {
    std::unique_lock lock(s.mu);
    while (!s.stop && s.next < s.n) {
      const std::size_t i = s.next++;
      ++s.running;
      lock.unlock();
      const bool go_on = (*s.work)(i);
      lock.lock();
      --s.running;
      if (!go_on) s.stop = true;
    }
    if (s.running == 0) s.cv.notify_all();
  };

  for (std::size_t h = 0; h < helpers; ++h) {
    pool.post([state, drain] { drain(*state); });
  }
  drain(*state);
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->running == 0; });
}

}  // namespace ks::runtime::detail
