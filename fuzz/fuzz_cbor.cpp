// The CBOR decoder against a fixed JSON Schema or a fuzzer-chosen one; the input layout is
// run_json_schema_decoder's (decoder_targets.hpp).
#include <cstddef>
#include <cstdint>

#include "decoder_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dravik::fuzz::run_json_schema_decoder(data, size, "cbor");
  return 0;
}
