/*
 * Keeps every call and request to a single answer: an Invoke and its copies share one Reply, so
 * across copies and threads only the first resolve or reject reaches the Answer. A Responder sends
 * one HTTP response, or 500 "request dropped" when it is destroyed or assigned over unanswered.
 */
#include <atomic>

#include "webview/webview.h"

namespace webview {

struct Invoke::Reply {
  Answer answer;
  std::atomic<bool> answered{false};
};

Invoke::Invoke(std::string n, std::string args, Answer answer)
    : name(std::move(n)), args_json(std::move(args)), reply_(std::make_shared<Reply>()) {
  reply_->answer = std::move(answer);
}

void Invoke::resolve(std::string json_value) const {
  // exchange returns the previous flag, so only the first resolve or reject, from any thread,
  // calls the answer; every later one does nothing.
  if (reply_ && !reply_->answered.exchange(true)) reply_->answer(true, std::move(json_value));
}

void Invoke::reject(std::string text) const {
  if (reply_ && !reply_->answered.exchange(true)) reply_->answer(false, std::move(text));
}

Responder::Responder(std::function<void(HttpResponse)> send) : send_(std::move(send)) {}
Responder::Responder(Responder&&) noexcept = default;
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (send_) respond({500, {}, "request dropped"});
    send_ = std::move(other.send_);
  }
  return *this;
}
Responder::~Responder() {
  if (send_) respond({500, {}, "request dropped"});
}

void Responder::respond(HttpResponse response) {
  if (!send_) return;
  auto send = std::move(send_);
  send_ = nullptr;
  send(std::move(response));
}

}  // namespace webview
