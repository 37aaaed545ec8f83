/*
 * Merges the sides and bases of a conflict line by line into one text. conflict_text puts the
 * sides before the bases in one list of terms, and hunks_of cuts that list into hunks at the lines
 * all terms share, calling resolve on each gap. Resolved hunks are copied out, while the others go
 * through append_conflict_block. Marker length and line ending are computed once from all terms,
 * so every block uses the same ones. Lines are views into the caller's terms, but hunks own their
 * strings.
 */
#include "orvixfs-core/orvix_ll/conflict_text.h"

#include <dtl/dtl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace orvixfs_core::orvix_ll {

namespace {

using Lines = std::vector<std::string_view>;

// Lines with their "\n"; a last line without one is kept as it is.
Lines split_lines(std::string_view text) {
  Lines out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto len = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

bool is_marker_char(char c) {
  return c == '<' || c == '>' || c == '=' || c == '+' || c == '-' || c == '%' || c == '|' || c == '\\';
}

// Only the first line break of each term counts, so "a\r\nb\n" votes for "\r\n". A single term
// whose first break is a bare "\n" decides for "\n"; terms without a break have no say.
std::string_view line_ending(std::span<const std::string_view> terms) {
  bool any = false;
  for (const auto term : terms) {
    const auto nl = term.find('\n');
    if (nl == std::string_view::npos) {
      continue;
    }
    any = true;
    if (nl == 0 || term[nl - 1] != '\r') {
      return "\n";
    }
  }
  return any ? "\r\n" : "\n";
}

// For each line of the reference: its index in `other` when the diff keeps it.
std::vector<std::optional<std::size_t>> matches(const Lines& reference, const Lines& other) {
  std::vector<std::optional<std::size_t>> out(reference.size());
  if (reference.empty() || other.empty()) {
    return out;
  }
  dtl::Diff<std::string_view> diff(reference, other);
  diff.compose();
  for (const auto& [line, info] : diff.getSes().getSequence()) {
    if (info.type == dtl::SES_COMMON) {
      // dtl counts lines from 1, and these vectors from 0.
      out[static_cast<std::size_t>(info.beforeIdx - 1)] = static_cast<std::size_t>(info.afterIdx - 1);
    }
  }
  return out;
}

std::string join(const Lines& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    out.append(lines[i]);
  }
  return out;
}

// The resolved content of a hunk, or none when it stays a conflict.
std::optional<std::string> resolve(const std::vector<std::string>& sides, const std::vector<std::string>& bases) {
  std::vector<std::string> adds = sides;
  std::vector<std::string> removes = bases;
  for (auto it = removes.begin(); it != removes.end();) {
    auto same = std::find(adds.begin(), adds.end(), *it);
    if (same != adds.end()) {
      // Each base cancels one equal side, not all of them: sides A, A, B with bases A, O leave A
      // and B, which is still a conflict.
      adds.erase(same);
      it = removes.erase(it);
    } else {
      ++it;
    }
  }
  // Sides "x" and "" with base "x" leave just "", so the result is an empty string and not
  // nullopt: the deletion wins and the hunk writes nothing. Bases that found no equal side don't
  // prevent a resolution, so sides X, X with base O give X.
  if (!adds.empty() && std::all_of(adds.begin(), adds.end(), [&](const std::string& a) { return a == adds.front(); })) {
    return adds.front();
  }
  return std::nullopt;
}

// A hunk made from a shared line has its text in `resolved` and no sides or bases. One made from a
// gap has a part for every term, possibly empty.
struct Hunk {
  std::vector<std::string> sides;
  std::vector<std::string> bases;
  std::optional<std::string> resolved;
};

// The hunks of the terms' lines (sides first, then bases), split at the lines of the reference
// that every other term keeps, in order; each gap between them is one hunk, resolved if it can be.
std::vector<Hunk> hunks_of(const std::vector<Lines>& lines, std::size_t side_count, std::size_t ref) {
  const std::size_t count = lines.size();
  const Lines& reference = lines[ref];
  std::vector<std::vector<std::optional<std::size_t>>> maps(count);
  for (std::size_t t = 0; t < count; ++t) {
    if (t != ref) {
      maps[t] = matches(reference, lines[t]);
    }
  }
  std::vector<Hunk> hunks;
  std::vector<std::size_t> at(count, 0);  // next unconsumed line of each term
  // Takes the lines from at[t] up to, but not including, until[t] of every term. It leaves `at`
  // alone; the caller moves it past the shared line. Between two adjacent shared lines all parts
  // are empty and no hunk is made.
  auto emit_gap = [&](const std::vector<std::size_t>& until) {
    Hunk hunk;
    bool empty = true;
    for (std::size_t t = 0; t < count; ++t) {
      std::string part = join(lines[t], at[t], until[t]);
      empty = empty && part.empty();
      (t < side_count ? hunk.sides : hunk.bases).push_back(std::move(part));
    }
    if (!empty) {
      hunk.resolved = resolve(hunk.sides, hunk.bases);
      hunks.push_back(std::move(hunk));
    }
  };
  for (std::size_t r = 0; r < reference.size(); ++r) {
    std::vector<std::size_t> pos(count);
    bool stable = true;
    for (std::size_t t = 0; t < count && stable; ++t) {
      if (t == ref) {
        pos[t] = r;
      } else if (maps[t][r] && *maps[t][r] >= at[t]) {
        pos[t] = *maps[t][r];
      } else {
        stable = false;
      }
    }
    if (!stable) {
      // `at` stays put, so this reference line falls into the next gap. With base a b c and sides
      // a X c and a b c, line b is skipped here, and the gap before c holds X, b and base b, which
      // resolves to X.
      continue;
    }
    emit_gap(pos);
    hunks.push_back(Hunk{{}, {}, std::string(reference[r])});
    for (std::size_t t = 0; t < count; ++t) {
      at[t] = pos[t] + 1;
    }
  }
  std::vector<std::size_t> ends(count);
  for (std::size_t t = 0; t < count; ++t) {
    ends[t] = lines[t].size();
  }
  // Covers what follows the last shared line, or the whole of every term when no line is shared.
  emit_gap(ends);
  return hunks;
}

// Appends the marked block of an unresolved hunk. A term's part that lacks a final line break
// is labelled so; then every part gets one and the end marker none.
void append_conflict_block(std::string& out, Hunk& hunk, const std::string& label, std::size_t marker_len, std::string_view eol) {
  auto marker = [&](char c, const std::string& text) {
    out.append(marker_len, c);
    if (!text.empty()) {
      out += ' ';
      out += text;
    }
    out += eol;
  };
  bool appended = false;
  auto lacks_newline = [](const std::string& s) { return !s.empty() && s.back() != '\n'; };
  std::vector<std::string> side_labels;
  std::vector<std::string> base_labels;
  for (std::size_t k = 0; k < hunk.sides.size(); ++k) {
    side_labels.push_back(fmt::format("side #{}", k + 1));
    if (lacks_newline(hunk.sides[k])) {
      side_labels.back() += " (no terminating newline)";
      appended = true;
    }
  }
  for (std::size_t k = 0; k < hunk.bases.size(); ++k) {
    base_labels.push_back(fmt::format("base #{}", k + 1));
    if (lacks_newline(hunk.bases[k])) {
      base_labels.back() += " (no terminating newline)";
      appended = true;
    }
  }
  if (appended) {
    // Parts that are empty or already end in a line break get one too, so each part of the block
    // is exactly one break longer than its original text.
    for (auto& s : hunk.sides) {
      s += eol;
    }
    for (auto& b : hunk.bases) {
      b += eol;
    }
  }
  marker('<', label);
  marker('+', side_labels[0]);
  out += hunk.sides[0];
  // Sides and bases alternate after the first side: with three sides and two bases the order is
  // side 1, base 1, side 2, base 2, side 3.
  for (std::size_t k = 0; k < hunk.bases.size(); ++k) {
    marker('-', base_labels[k]);
    out += hunk.bases[k];
    if (k + 1 < hunk.sides.size()) {
      marker('+', side_labels[k + 1]);
      out += hunk.sides[k + 1];
    }
  }
  out.append(marker_len, '>');
  out += ' ';
  out += label;
  out += " ends";
  if (!appended) {
    out += eol;
  }
}

}  // namespace

std::size_t conflict_marker_length(std::span<const std::string_view> terms) {
  std::size_t longest = 0;
  for (const auto term : terms) {
    for (const auto line : split_lines(term)) {
      if (line.empty() || !is_marker_char(line[0])) {
        continue;
      }
      std::size_t run = 1;
      while (run < line.size() && line[run] == line[0]) {
        ++run;
      }
      // The run must end at white space or the end of the line to count, so "--x" is ignored while
      // "-- x" counts as 2.
      const bool ends_run = run == line.size() || line[run] == ' ' || line[run] == '\t' || line[run] == '\n' ||
                            line[run] == '\f' || line[run] == '\r';
      if (ends_run) {
        longest = std::max(longest, run);
      }
    }
  }
  // A run of 3 gives max(7, 3 + 4) = 7, and a run of 7 gives 11, so a marker is longer than any
  // run counted above.
  return std::max<std::size_t>(7, longest == 0 ? 0 : longest + 4);
}

std::string conflict_text(std::span<const std::string_view> sides, std::span<const std::string_view> bases) {
  std::vector<std::string_view> terms(sides.begin(), sides.end());
  terms.insert(terms.end(), bases.begin(), bases.end());
  const std::size_t marker_len = conflict_marker_length(terms);
  const std::string_view eol = line_ending(terms);

  std::vector<Lines> lines;
  for (const auto term : terms) {
    lines.push_back(split_lines(term));
  }
  // The reference is the first base (or the only side).
  const std::size_t ref = bases.empty() ? 0 : sides.size();
  std::vector<Hunk> hunks = hunks_of(lines, sides.size(), ref);

  // Counted before any output because each label names the total, as in "conflict 1 of 3".
  const auto conflicts =
      static_cast<std::size_t>(std::count_if(hunks.begin(), hunks.end(), [](const Hunk& h) { return !h.resolved; }));
  std::string out;
  std::size_t number = 0;
  for (auto& hunk : hunks) {
    // Tests whether a value is present, so a hunk resolved to an empty string also passes and adds
    // nothing.
    if (hunk.resolved) {
      out += *hunk.resolved;
      continue;
    }
    ++number;
    append_conflict_block(out, hunk, fmt::format("conflict {} of {}", number, conflicts), marker_len, eol);
  }
  return out;
}

}  // namespace orvixfs_core::orvix_ll
