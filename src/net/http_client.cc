/*
 * Keeps the process-wide switch that turns off certificate checks, and builds the texts of failed
 * exchanges, each starting from DescribeExchange's "method URL" so every message names the same
 * request the same way.
 */
#include <atomic>

#include "net/http_client.h"

namespace k5_mkview {

namespace {
// Set by a code exchange for a Dev server; read by every request, on any thread.
std::atomic<bool> accept_any_certificate{false};
}  // namespace

// The default sequentially consistent store and load make the switch visible to requests already
// running on other threads; nothing here clears it.
void AcceptAnyServerCertificate() { accept_any_certificate.store(true); }

bool AcceptsAnyServerCertificate() { return accept_any_certificate.load(); }

std::string DescribeExchange(const HttpRequest& request) {
  return request.method + " " + request.url;
}

std::string DescribeTimeout(const HttpRequest& request) {
  return DescribeExchange(request) + " timed out after " + std::to_string(kRequestDeadlineSeconds) +
         " s: no complete reply within the time every request is given";
}

std::string DescribeAbandoned(const HttpRequest& request) {
  return DescribeExchange(request) + " was abandoned: its caller no longer wants the reply";
}

std::string DescribeOversizedReply(const HttpRequest& request, const std::string& excess) {
  return DescribeExchange(request) + ": the reply is over the limit of " +
         std::to_string(kMaxReplyBytes) + " bytes: " + excess;
}

std::string DescribeErrorReply(const HttpRequest& request, const HttpResponse& response) {
  std::string text = "HTTP " + std::to_string(response.status);
  if (!response.reason.empty()) text += " " + response.reason;
  text += " from " + DescribeExchange(request);
  return text;
}

}  // namespace k5_mkview
