// OMG IDL schema text into the schema model, then one small payload through the CDR decoder built
// over the model, with the plan-versus-walker agreement check (fuzz_support.hpp).
//
// Input layout: byte 0 is the payload length L (at most 255) and sink flags are taken from it;
// the next L bytes are the CDR payload (encapsulation header included); the rest is
// "root name\nIDL text". Every outcome but a crash, a leak or a sanitizer report is fine.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "dravik/schema/idl.hpp"
#include "dravik/wire/cdr.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = dravik::fuzz::split_input(data, size);
  if (!parts) return 0;
  const std::size_t newline = parts->rest.find('\n');
  const std::string_view root = parts->rest.substr(0, newline);
  const std::string_view text =
      newline == std::string_view::npos ? std::string_view() : parts->rest.substr(newline + 1);

  auto model = dravik::schema::parse_idl_schema(dravik::fuzz::bytes_of(text), root);
  if (!model) return 0;
  const dravik::wire::CdrDecoder decoder(
      std::make_shared<const dravik::schema::MessageSchema>(std::move(*model)));
  dravik::fuzz::exercise_decoder(decoder, parts->first, parts->head);
  return 0;
}
