#ifndef K5_MKVIEW_TOOLS_K5_TOKEN_ROAD_H_
#define K5_MKVIEW_TOOLS_K5_TOKEN_ROAD_H_

#include <cstdint>
#include <string>
#include <vector>

namespace k5_token {

// What the road is walked with.
struct RoadOptions {
  std::string server;           // the trading-server name given to InitCreds
  std::string instrument;       // the instrument of the order book fetched
  std::int32_t time = 0;        // the bar time given to OrderBook; 0 is the latest book
  std::int32_t gmt_offset = 2;  // the server clock's hours from GMT, for InitTimeZoneInfo
};

// `k5-token road <trading-server-name> <instrument> [--time <mt4Time>] [--gmt-offset <n>]`, with
// the arguments after "road". Loads the library beside this program as the terminal does and
// walks a terminal program's road through its exports (InitTimeZoneInfo, InitCreds from the token
// file, OrderBook, _Sz, _BookData, _MetaData, _Free), printing each step to standard output and,
// at the first failure, the library's exact err text and a hint. Never prints the token. Returns
// an ExitCode of diagnosis.h (kUsage, having said why on standard error, for a wrong command
// line).
int Road(const std::vector<std::string>& args);

// Walks the road with `options`, as Road does after reading its command line.
int WalkRoad(const RoadOptions& options);

}  // namespace k5_token

#endif  // K5_MKVIEW_TOOLS_K5_TOKEN_ROAD_H_
