/*
 * Reads the sandbox's JSON-lines request log with RapidJSON. Lines that fail to parse and events
 * other than "request" are skipped. Header names are lower-cased so that `Header` can match them
 * by their lower-case name. Counting and waiting reread the whole file on each call and match
 * requests by the start of their target.
 */
#include "support/request_log.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "rapidjson/document.h"

namespace k5test {

std::optional<std::string> LoggedRequest::Header(const std::string& lower_name) const {
  // Linear scan; when a header repeats, the first value wins.
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

std::vector<LoggedRequest> ReadRequestLog(const std::string& path) {
  std::vector<LoggedRequest> requests;
  std::ifstream in(path, std::ios::binary);
  // An unreadable file leaves the stream failed, so the loop never runs and the result is empty.
  for (std::string line; std::getline(in, line);) {
    rapidjson::Document entry;
    entry.Parse(line.c_str());
    // The sandbox may be writing the last line while it is read.
    if (entry.HasParseError() || !entry.IsObject() || !entry.HasMember("event") ||
        std::string(entry["event"].GetString()) != "request") {
      continue;
    }
    LoggedRequest request{entry["env"].GetString(), entry["method"].GetString(),
                          entry["target"].GetString(), entry["body"].GetString(),
                          entry["port"].GetInt(), {}};
    for (const auto& header : entry["headers"].GetObject()) {
      std::string name = header.name.GetString();
      // Only ASCII letters are lowered, to match the lower-case names passed to `Header`.
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      request.headers.emplace_back(std::move(name), header.value.GetString());
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

int CountLoggedRequests(const std::string& path, const std::string& prefix) {
  int n = 0;
  for (const LoggedRequest& request : ReadRequestLog(path)) {
    // `rfind` at position 0 tests for a prefix; an empty prefix matches every request.
    if (request.target.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

int WaitUntilLoggedRequests(const std::string& path, const std::string& prefix, int count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Counting once before the loop returns at once, with no sleep, when enough requests are already
  // logged.
  int n = CountLoggedRequests(path, prefix);
  while (n < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = CountLoggedRequests(path, prefix);
  }
  return n;
}

}  // namespace k5test
