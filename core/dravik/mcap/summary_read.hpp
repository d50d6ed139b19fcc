// A file's summary, read once and shared: what the file holds, channel by channel, and the
// finished summary scan that cursors over the same file can start from.
//
// Theory of operation. `SummaryRead` is driven like the summary scan (summary scan's
// `next_request` / `feed` protocol, summary_scan.hpp) and makes the same requests and checks, with
// one addition: after the leading magic it asks for the Header record (its 9-byte prefix, then
// its body), the only place a file names its profile and writer library. A first record that is
// not a Header leaves both unknown rather than failing, as cursors never read it.
//
//   phase              next_request                   feed
//   scan's magic       exact {0, 8}                   the scan's magic check
//   header_prefix      exact {8, 9}                   opcode and length checks
//   header_body        exact {17, length}             Header parse
//   scan's summary     the scan's requests            the scan's checks, then the listing
//
// Once `next_request` says finished, `finish` counts each channel's messages (Statistics when it
// has them, else the chunk indexes' message index spans, with select_channel's checks) and hands
// over an immutable `FileSummary`. Those checks run to the end (audit_chunks, audit_statistics):
// the summary keeps every finding (summary_finding.hpp), and unless asked to keep a summary that
// reads would refuse, `finish` fails with the first finding that refuses reads, as a read would.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/base/limits.hpp"
#include "dravik/mcap/channel_plan.hpp"
#include "dravik/mcap/summary_finding.hpp"
#include "dravik/mcap/summary_scan.hpp"

namespace dravik::mcap {

// One channel as the summary describes it.
struct ChannelListing {
  std::uint16_t id = 0;
  // The Statistics record's count when it has one for the channel, else the count the chunk
  // indexes' message indexes account for; absent when neither exists.
  std::optional<std::uint64_t> message_count;
  std::uint64_t chunk_count = 0;  // chunks whose message indexes name the channel
  // The channel's first and last log time: exact when `exact_times` (a scanned file, whose
  // messages were all seen), else the earliest start and latest end of the chunks holding it,
  // which the channel's message indexes narrow to the exact times (message_index.hpp).
  std::optional<std::uint64_t> first_log_time;
  std::optional<std::uint64_t> last_log_time;
  bool exact_times = false;
};

struct FileInfo {
  std::optional<std::string> profile;  // from the Header record
  std::optional<std::string> library;
  std::optional<std::uint64_t> message_count;       // Statistics, else the chunk indexes' sum
  std::optional<std::uint64_t> message_start_time;  // Statistics, else the chunk indexes
  std::optional<std::uint64_t> message_end_time;
  std::uint64_t chunk_count = 0;
  std::vector<std::pair<std::string, std::uint64_t>> compressions;  // name -> chunks, by name
  std::uint64_t compressed_bytes = 0;                               // saturating sums
  std::uint64_t uncompressed_bytes = 0;
  // For a recovered summary: why the readable part ends where it does (empty when nothing of
  // the file was lost).
  std::string recovery_stop;
  // For a recovered summary: each channel's first and last log time, as its messages gave them.
  std::map<std::uint16_t, std::pair<std::uint64_t, std::uint64_t>> channel_log_times;
  // Why reads cannot start from this summary although it is intact: the file is valid, but its
  // summary does not locate every message (no chunk indexes, a channel whose schema only the
  // data section holds, chunks without message indexes, message indexes whose lengths do not
  // give their entry counts). Empty when reads can; a caller then scans the data section.
  std::string index_gap;
};

class FileSummary {
 public:
  FileSummary(SummaryScan scan, FileInfo info, std::vector<ChannelListing> channels,
              std::vector<ChunkEntry> chunks, SummaryFindings findings = {})
      : scan_(std::move(scan)),
        info_(std::move(info)),
        channels_(std::move(channels)),
        chunks_(std::move(chunks)),
        findings_(std::move(findings)),
        file_chunks_(mcap::file_chunks(scan_)) {}

  // The chunks as reads plan with them (channel_plan.hpp), audited once for every read that
  // starts from this summary, or the refusal such a read fails with.
  [[nodiscard]] const Result<std::shared_ptr<const FileChunks>>& file_chunks() const noexcept {
    return file_chunks_;
  }

  // The finished scan: schemas, channels, chunk indexes, statistics, names.
  [[nodiscard]] const SummaryScan& scan() const noexcept { return scan_; }
  [[nodiscard]] const FileInfo& info() const noexcept { return info_; }
  // Every channel, ascending by id.
  [[nodiscard]] const std::vector<ChannelListing>& channels() const noexcept { return channels_; }
  // Every chunk by start offset, with the messages per channel its message indexes count
  // (`first_row` and `row_count` unset): where each channel's messages are.
  [[nodiscard]] const std::vector<ChunkEntry>& chunks() const noexcept { return chunks_; }
  // What the checks of the chunk indexes and the Statistics record found, chunk findings by
  // chunk first. Findings that refuse reads are here only in a summary kept with
  // FindingPolicy::keep; reads from such a summary fail with the first of them.
  [[nodiscard]] const SummaryFindings& findings() const noexcept { return findings_; }

  // Whether the summary was recovered by reading the data section (recovery_scan.hpp), and where
  // the readable part of the file ends (the file size when not recovered).
  [[nodiscard]] bool recovered() const noexcept { return scan_.recovered(); }
  [[nodiscard]] std::uint64_t readable_bytes() const noexcept { return scan_.readable_bytes(); }

  // Whether a read of a file of `file_size` bytes under `limits` may start from this summary:
  // every limit the scan checks is at least as wide as the one this summary was read under.
  [[nodiscard]] bool serves(std::uint64_t file_size, const DecodeLimits& limits) const noexcept;

 private:
  SummaryScan scan_;
  FileInfo info_;
  std::vector<ChannelListing> channels_;
  std::vector<ChunkEntry> chunks_;
  SummaryFindings findings_;
  Result<std::shared_ptr<const FileChunks>> file_chunks_;
};

// What summarizing does with a finding that refuses reads: fail with it, as a read would, or keep
// the summary so that the findings can be told.
enum class FindingPolicy : std::uint8_t { refuse, keep };

// The listing of a finished scan (counts, times, per-channel figures) and the summary holding
// both, with its findings. Errors (FindingPolicy::refuse only): the first finding that refuses
// reads, i.e. the chunk-count checks of select_channel (corrupt_input with chunk ordinal and file
// offset context, or channel id context for Statistics). When the only refusals are message
// indexes whose lengths do not give their entry counts (records a later version of the format
// extends) or chunk indexes naming channels the summary does not define (the data section
// does), the summary is handed over with `index_gap` saying so: reads from it still refuse, and a
// caller scans the data section instead.
[[nodiscard]] Result<std::shared_ptr<const FileSummary>> summarize(
    SummaryScan scan, FileInfo info, FindingPolicy policy = FindingPolicy::refuse);

class SummaryRead {
 public:
  // `limits` must have passed validate_limits.
  SummaryRead(std::uint64_t file_size, const DecodeLimits& limits);

  [[nodiscard]] Result<ScanRequest> next_request(StepBudget& budget);
  [[nodiscard]] Status feed(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // After `next_request` said finished; the read is spent afterwards. Errors: invalid_state
  // before then; summarize's.
  [[nodiscard]] Result<std::shared_ptr<const FileSummary>> finish(
      FindingPolicy policy = FindingPolicy::refuse);

 private:
  enum class HeaderPhase : std::uint8_t { waiting, prefix, body, done };

  SummaryScan scan_;
  HeaderPhase header_ = HeaderPhase::waiting;
  std::uint64_t header_length_ = 0;
  FileInfo info_;
};

}  // namespace dravik::mcap
