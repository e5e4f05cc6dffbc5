#include "wireguard/crypto_pool.h"

#include <algorithm>
#include <atomic>

namespace corvex::wg {

struct CryptoPool::Call {
  const std::function<void(size_t)>* fn;
  size_t n;
  std::atomic<size_t> next{0};
  int users = 0;  // helpers working on it, under mu_
};

CryptoPool::CryptoPool(int helpers) {
  for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { Help(); });
}

CryptoPool::~CryptoPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

int CryptoPool::HelpersForThisMachine() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 0, 3);
}

void CryptoPool::Work(Call& call) {
  for (size_t i = call.next.fetch_add(1); i < call.n; i = call.next.fetch_add(1)) (*call.fn)(i);
}

void CryptoPool::ForEach(size_t n, const std::function<void(size_t)>& fn) {
  if (threads_.empty() || n < 2 * kPerHelper) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  Call call;
  call.fn = &fn;
  call.n = n;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(&call);
  }
  // Each helper is worth its wake-up only with a fair share of the batch to do.
  size_t wanted = std::min<size_t>(threads_.size(), n / kPerHelper);
  for (size_t i = 0; i < wanted; ++i) wake_.notify_one();
  Work(call);
  std::unique_lock lock(mu_);
  // No helper may take the call once we leave: it lives on our stack.
  std::erase(calls_, &call);
  done_.wait(lock, [&] { return call.users == 0; });
}

void CryptoPool::Help() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !calls_.empty(); });
    if (stop_) return;
    Call* call = calls_.front();
    call->users++;
    lock.unlock();
    Work(*call);
    lock.lock();
    // Every index is taken: nobody else needs to find this call.
    std::erase(calls_, call);
    if (--call->users == 0) done_.notify_all();
  }
}

}  // namespace corvex::wg
