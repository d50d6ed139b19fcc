// Binds the direct path (rows decoded straight into the value columns) that a decoder's direct
// binding offers, whatever decoder it is: a flattened plan goes to PlanRows (plan_rows.hpp), a
// protobuf model to ProtobufRows (protobuf_rows.hpp). The reader holds the binding beside the
// decoder (wire::BuiltDecoder) and never asks the decoder for its type; the choice is made once
// per channel, so each row costs one virtual call, as before.
#pragma once

#include <memory>

#include "dravik/base/limits.hpp"
#include "dravik/columnar/arrow_batch.hpp"
#include "dravik/columnar/plan_rows.hpp"
#include "dravik/wire/sink.hpp"

namespace dravik::columnar {

// Null when the binding is empty or `columns` do not line up with what it binds. The binding's
// decoder and `columns` must outlive the result, and the columns' builders must stay the same
// objects.
[[nodiscard]] std::unique_ptr<DirectRows> bind_direct_rows(const wire::DirectBinding& binding,
                                                           const ValueColumns& columns,
                                                           const DecodeLimits& limits);

}  // namespace dravik::columnar
