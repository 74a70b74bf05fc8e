#ifndef K5_MKVIEW_FUZZ_DOM_READING_H_
#define K5_MKVIEW_FUZZ_DOM_READING_H_

#include <algorithm>
#include <string_view>

#include "rapidjson/document.h"
#include "rapidjson/memorystream.h"

namespace k5_mkview {

// The oracles' reading of a JSON text: RapidJSON's DOM over the same bytes the SAX mappings see.
// False, with `doc` untouched, for a text nesting deeper than 256 levels, where the DOM's
// recursive destructor would overflow the stack; otherwise `doc` holds the document or its
// parse error.
inline bool ReadDom(std::string_view text, rapidjson::Document* doc) {
  int depth = 0, deepest = 0;
  for (char c : text) {
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if (c == ']' || c == '}') --depth;
  }
  if (deepest > 256) return false;
  // A plain memory stream, as the mappings read: Parse(text, length) would skip a byte-order mark.
  rapidjson::MemoryStream stream(text.data(), text.size());
  doc->ParseStream<rapidjson::kParseNumbersAsStringsFlag>(stream);
  return true;
}

}  // namespace k5_mkview

#endif  // K5_MKVIEW_FUZZ_DOM_READING_H_
