/*
 * Dispatches a decoder's direct binding to its row path: a plan binds PlanRows, a protobuf model
 * binds ProtobufRows, and any other alternative yields null, so the caller stays on the row sink.
 */
#include "dravik/columnar/direct_rows.hpp"

#include <variant>

#include "dravik/columnar/protobuf_rows.hpp"

namespace dravik::columnar {

std::unique_ptr<DirectRows> bind_direct_rows(const wire::DirectBinding& binding,
                                             const ValueColumns& columns,
                                             const DecodeLimits& limits) {
  if (const auto* plan = std::get_if<const wire::plan::Plan*>(&binding)) {
    return PlanRows::bind(**plan, columns, limits);
  }
  if (const auto* model = std::get_if<const wire::ProtoModel*>(&binding)) {
    return ProtobufRows::bind(**model, columns, limits);
  }
  return nullptr;
}

}  // namespace dravik::columnar
