#!/usr/bin/env bash
# Regenerates the binary reflection schema the FlatBuffers tests read (tests/python/
# flatbuffer_fixture/lvfb.bfbs) from its .fbs with flatc (Debian: flatbuffers-compiler), and the
# fuzz target's copy of it (fuzz/flatbuffer_schema.hpp). Both are committed, so neither the tests
# nor the fuzz build need flatc.
set -euo pipefail
cd "$(dirname "$0")/.."
flatc -b --schema -o tests/python/flatbuffer_fixture tests/python/flatbuffer_fixture/lvfb.fbs
python3 - tests/python/flatbuffer_fixture/lvfb.bfbs fuzz/flatbuffer_schema.hpp <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
rows = [", ".join(f"0x{b:02x}" for b in data[k:k + 16]) for k in range(0, len(data), 16)]
body = ",\n".join("    " + r for r in rows)
open(sys.argv[2], "w").write(f"""// The FlatBuffers fuzz target's fixed schema: tests/python/flatbuffer_fixture/lvfb.bfbs (root
// lvfb.Everything), written by tools/make_flatbuffer_fixture.sh (run it again rather than editing
// this file).
#pragma once

#include <array>
#include <cstdint>

namespace dravik::fuzz {{

inline constexpr std::array<std::uint8_t, {len(data)}> kFlatbufferSchema = {{
{body},
}};

}}  // namespace dravik::fuzz
""")
PY
