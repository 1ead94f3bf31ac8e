// The JSON form of AppState. The writer is our own so the bytes are fixed
// exactly; the reader is nlohmann's SAX parser with our own handler, because
// the field rules (kinds, integer ranges, key folding, file order for repeated
// keys) need the raw token kinds that a DOM would blur.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "model/state.hpp"
#include "model/tempo.hpp"

namespace veltro::model {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The shortest decimal that reads back as f, in positional form for
// magnitudes in [1e-6, 1e21) and with an exponent ("1e+21", "1e-7") outside.
std::string formatFloat(double f) {
  // Scientific to_chars gives the shortest digits; fixed to_chars would print
  // the exact binary value of large numbers instead (…683968, not …680000).
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s(sci);
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  const size_t e = sci.find('e');
  const bool negative = sci.front() == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string out = negative ? "-" : "";
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1);
    out += '.';
    out += digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

void appendUnicodeEscape(std::string& out, uint32_t codePoint) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(codePoint >> shift) & 0xF];
}

// A JSON string literal. Besides what JSON requires, <, > and & are escaped
// so the file is safe to embed in HTML, and U+2028/U+2029 so it is valid
// JavaScript; bytes that are not UTF-8 become U+FFFD, one per byte.
std::string quoteJSON(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t codePoint = 0;
    const size_t len = DecodeCodePoint(s, i, codePoint);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (codePoint) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (codePoint < 0x20 || codePoint == '<' || codePoint == '>' || codePoint == '&' || codePoint == 0x2028 ||
            codePoint == 0x2029) {
          appendUnicodeEscape(out, codePoint);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Rewrites what a lenient reader accepts but nlohmann rejects into the text
// that reader would have seen: each byte that is not UTF-8 becomes U+FFFD, and
// inside strings an unpaired surrogate escape becomes \ufffd. Neither change
// can turn malformed JSON into well-formed JSON: outside strings both forms
// are equally invalid.
std::string repairText(std::string_view in) {
  auto hex4 = [&](size_t at) -> std::optional<uint32_t> {
    if (at + 6 > in.size() || in[at] != '\\' || in[at + 1] != 'u') return std::nullopt;
    uint32_t v = 0;
    const auto res = std::from_chars(in.data() + at + 2, in.data() + at + 6, v, 16);
    if (res.ec != std::errc() || res.ptr != in.data() + at + 6) return std::nullopt;
    return v;
  };
  std::string out;
  out.reserve(in.size());
  bool inString = false;
  for (size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (inString && c == '\\') {
      if (const auto u = hex4(i); u && *u >= 0xD800 && *u <= 0xDFFF) {
        const auto low = hex4(i + 6);
        if (*u <= 0xDBFF && low && *low >= 0xDC00 && *low <= 0xDFFF) {
          out.append(in.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
      out += c;
      ++i;
      // The escaped character never ends the string.
      if (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) out += in[i++];
      continue;
    }
    uint32_t codePoint = 0;
    const size_t len = DecodeCodePoint(in, i, codePoint);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (c == '"') inString = !inString;
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

// Keys compare after mapping each code point to upper(lower(code point)):
// ASCII letters to upper case, and the four non-ASCII code points that this
// maps onto an ASCII letter (dotted and dotless I, long s, Kelvin sign) to
// that letter. Every other non-ASCII code point cannot match our ASCII keys.
std::string foldKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size();) {
    uint32_t codePoint = 0;
    const size_t len = DecodeCodePoint(key, i, codePoint);
    if (len == 0) {
      out += '\x80';
      ++i;
      continue;
    }
    if (codePoint >= 'a' && codePoint <= 'z') {
      out += static_cast<char>(codePoint - 'a' + 'A');
    } else if (codePoint < 0x80) {
      out += static_cast<char>(codePoint);
    } else if (codePoint == 0x130 || codePoint == 0x131) {
      out += 'I';
    } else if (codePoint == 0x17F) {
      out += 'S';
    } else if (codePoint == 0x212A) {
      out += 'K';
    } else {
      out += '\x80';
    }
    i += len;
  }
  return out;
}

enum class Field {
  None,
  BPM,
  TimeSigNum,
  TimeSigDenom,
  MetronomeEnabled,
  IncludeMetronomeTrack,
  LastDir,
  WindowX,
  WindowY,
  WindowWidth,
  WindowHeight,
  LatencyOffsetMs,
  RecordSysEx,
  UntickedPorts,
  CaptureMinutes,
  CaptureGapSeconds,
};

Field fieldFor(std::string_view key) {
  const std::string folded = foldKey(key);
  if (folded == "BPM") return Field::BPM;
  if (folded == "TIME_SIG_NUM") return Field::TimeSigNum;
  if (folded == "TIME_SIG_DENOM") return Field::TimeSigDenom;
  if (folded == "METRONOME_ENABLED") return Field::MetronomeEnabled;
  if (folded == "INCLUDE_METRONOME_TRACK") return Field::IncludeMetronomeTrack;
  if (folded == "LAST_DIR") return Field::LastDir;
  if (folded == "WINDOW_X") return Field::WindowX;
  if (folded == "WINDOW_Y") return Field::WindowY;
  if (folded == "WINDOW_WIDTH") return Field::WindowWidth;
  if (folded == "WINDOW_HEIGHT") return Field::WindowHeight;
  if (folded == "LATENCY_OFFSET_MS") return Field::LatencyOffsetMs;
  if (folded == "RECORD_SYSEX") return Field::RecordSysEx;
  if (folded == "UNTICKED_PORTS") return Field::UntickedPorts;
  if (folded == "CAPTURE_MINUTES") return Field::CaptureMinutes;
  if (folded == "CAPTURE_GAP_SECONDS") return Field::CaptureGapSeconds;
  return Field::None;
}

using json = nlohmann::json;

// Applies the top-level object's members to state in file order, so a later
// key overrides an earlier one that folds to the same field. Returning false
// stops the parse; error_ then says why.
class StateReader final : public nlohmann::json_sax<json> {
 public:
  explicit StateReader(AppState& state) : state_(state) {}

  const std::optional<std::string>& error() const { return error_; }

  // The window's geometry when all four keys held usable values.
  std::optional<WindowGeometry> window() const {
    if (!x_ || !y_ || !width_ || !height_) return std::nullopt;
    return WindowGeometry{*x_, *y_, *width_, *height_};
  }

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(static_cast<int64_t>(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return value(Big{static_cast<double>(v)});
    return value(static_cast<int64_t>(v));
  }
  // Integers beyond 64 bits arrive here too, which is what makes them
  // unacceptable for the integer keys.
  bool number_float(number_float_t v, const string_t&) override { return value(Big{v}); }
  bool string(string_t& v) override { return value(std::string_view(v)); }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ == 1) field_ = fieldFor(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

 private:
  // A float, or an integer outside the signed 64-bit range.
  struct Big {
    double v;
  };
  using Value = std::variant<std::nullptr_t, bool, int64_t, Big, std::string_view>;

  // The deepest nesting accepted, as other JSON readers bound it; deeper
  // input is refused rather than walked.
  static constexpr int kMaxDepth = 10000;

  bool fail(std::string why) {
    if (!error_) error_ = std::move(why);
    return false;
  }

  static bool isWindowField(Field f) {
    return f == Field::WindowX || f == Field::WindowY || f == Field::WindowWidth || f == Field::WindowHeight;
  }

  std::optional<int64_t>& windowSlot(Field f) {
    switch (f) {
      case Field::WindowX:
        return x_;
      case Field::WindowY:
        return y_;
      case Field::WindowWidth:
        return width_;
      default:
        return height_;
    }
  }

  bool open(bool object) {
    if (depth_ == 0 && !object) return fail("state is not a JSON object");
    if (depth_ == 1 && field_ == Field::UntickedPorts) {
      // A later key replaces an earlier one, as for every other field.
      state_.UntickedPorts.clear();
      inPorts_ = !object;
    }
    // A list or an object where a plain value belongs only keeps that key's
    // default (the window's keys lose the geometry); what is inside is passed
    // over.
    if (depth_ == 1 && isWindowField(field_)) windowSlot(field_).reset();
    if (++depth_ > kMaxDepth) return fail("exceeded max depth");
    return true;
  }

  bool close() {
    if (--depth_ == 1) inPorts_ = false;
    return true;
  }

  bool value(const Value& v) {
    if (depth_ == 0) {
      // A bare null decodes to nothing; any other bare value is not a state.
      return std::holds_alternative<std::nullptr_t>(v) || fail("state is not a JSON object");
    }
    if (depth_ == 2 && inPorts_) {
      if (const auto* s = std::get_if<std::string_view>(&v)) state_.UntickedPorts.emplace(*s);
      return true;
    }
    if (depth_ > 1 || field_ == Field::None) return true;
    if (isWindowField(field_)) {
      const auto* i = std::get_if<int64_t>(&v);
      const bool size = field_ == Field::WindowWidth || field_ == Field::WindowHeight;
      const bool usable = i && *i <= MaxWindowCoordinate && *i >= (size ? 1 : -MaxWindowCoordinate);
      windowSlot(field_) = usable ? std::optional<int64_t>(*i) : std::nullopt;
      return true;
    }
    if (std::holds_alternative<std::nullptr_t>(v)) return true;
    switch (field_) {
      case Field::BPM:
        if (const auto* i = std::get_if<int64_t>(&v)) {
          state_.Take.BPM = static_cast<double>(*i);
        } else if (const auto* b = std::get_if<Big>(&v)) {
          state_.Take.BPM = b->v;
        }
        return true;
      case Field::TimeSigNum:
      case Field::TimeSigDenom: {
        if (const auto* i = std::get_if<int64_t>(&v)) {
          (field_ == Field::TimeSigNum ? state_.Take.TimeSigNum : state_.Take.TimeSigDenom) = *i;
        }
        return true;
      }
      case Field::MetronomeEnabled:
      case Field::IncludeMetronomeTrack: {
        if (const auto* b = std::get_if<bool>(&v)) {
          (field_ == Field::MetronomeEnabled ? state_.Take.Metronome : state_.Take.MetronomeTrack) = *b;
        }
        return true;
      }
      case Field::LastDir: {
        if (const auto* s = std::get_if<std::string_view>(&v)) state_.LastDir = std::string(*s);
        return true;
      }
      case Field::LatencyOffsetMs:
        if (const auto* i = std::get_if<int64_t>(&v)) {
          state_.LatencyOffsetMs = static_cast<double>(*i);
        } else if (const auto* b = std::get_if<Big>(&v)) {
          state_.LatencyOffsetMs = b->v;
        }
        return true;
      case Field::RecordSysEx:
        if (const auto* b = std::get_if<bool>(&v)) state_.RecordSysEx = *b;
        return true;
      case Field::CaptureMinutes:
        if (const auto* i = std::get_if<int64_t>(&v)) state_.CaptureMinutes = *i;
        return true;
      case Field::CaptureGapSeconds:
        if (const auto* i = std::get_if<int64_t>(&v)) state_.CaptureGapSeconds = *i;
        return true;
      case Field::UntickedPorts:
        state_.UntickedPorts.clear();  // not a list: every port is recorded
        return true;
      default:
        break;
    }
    return true;
  }

  AppState& state_;
  std::optional<int64_t> x_, y_, width_, height_;
  int depth_ = 0;
  Field field_ = Field::None;
  bool inPorts_ = false;  // inside unticked_ports' list
  std::optional<std::string> error_;
};

// A file edited by hand or by another program may hold anything; the rest of
// the program (count-in, bar arithmetic, the file's meter) relies on these
// ranges, as the dialog and veltro-rec's --time-sig do.
void bringIntoRange(AppState& s) {
  TakeSettings& t = s.Take;
  t.BPM = std::isnan(t.BPM) ? NewAppState().Take.BPM : clampBPM(t.BPM);
  t.TimeSigNum = std::clamp<int64_t>(t.TimeSigNum, 1, 32);
  t.TimeSigDenom =
      static_cast<int64_t>(std::bit_floor(static_cast<uint64_t>(std::clamp<int64_t>(t.TimeSigDenom, 1, 64))));
  s.LatencyOffsetMs = ClampLatencyOffsetMs(s.LatencyOffsetMs);
  s.CaptureMinutes = std::clamp(s.CaptureMinutes, MinCaptureMinutes, MaxCaptureMinutes);
  s.CaptureGapSeconds = std::clamp(s.CaptureGapSeconds, MinCaptureGapSeconds, MaxCaptureGapSeconds);
}

}  // namespace

AppState NewAppState() { return AppState{}; }

double ClampLatencyOffsetMs(double ms) {
  if (std::isnan(ms)) return 0;
  return std::clamp(ms, MinLatencyOffsetMs, MaxLatencyOffsetMs);
}

Result<std::string> EncodeState(const AppState& state) {
  if (!std::isfinite(state.Take.BPM)) {
    const char* text = std::isnan(state.Take.BPM) ? "NaN" : state.Take.BPM > 0 ? "+Inf" : "-Inf";
    return Fail(std::string("json: unsupported value: ") + text);
  }
  std::string out = "{\n";
  out += "  \"bpm\": " + formatFloat(state.Take.BPM) + ",\n";
  out += "  \"time_sig_num\": " + std::to_string(state.Take.TimeSigNum) + ",\n";
  out += "  \"time_sig_denom\": " + std::to_string(state.Take.TimeSigDenom) + ",\n";
  out += std::string("  \"metronome_enabled\": ") + (state.Take.Metronome ? "true" : "false") + ",\n";
  out += std::string("  \"include_metronome_track\": ") + (state.Take.MetronomeTrack ? "true" : "false") + ",\n";
  out += "  \"last_dir\": " + quoteJSON(state.LastDir) + ",\n";
  out += "  \"latency_offset_ms\": " + formatFloat(ClampLatencyOffsetMs(state.LatencyOffsetMs)) + ",\n";
  out += std::string("  \"record_sysex\": ") + (state.RecordSysEx ? "true" : "false");
  if (const auto& w = state.Window) {
    out += ",\n  \"window_x\": " + std::to_string(w->X) + ",\n";
    out += "  \"window_y\": " + std::to_string(w->Y) + ",\n";
    out += "  \"window_width\": " + std::to_string(w->Width) + ",\n";
    out += "  \"window_height\": " + std::to_string(w->Height);
  }
  if (state.CaptureMinutes != NewAppState().CaptureMinutes) {
    out += ",\n  \"capture_minutes\": " + std::to_string(state.CaptureMinutes);
  }
  if (state.CaptureGapSeconds != NewAppState().CaptureGapSeconds) {
    out += ",\n  \"capture_gap_seconds\": " + std::to_string(state.CaptureGapSeconds);
  }
  if (!state.UntickedPorts.empty()) {
    out += ",\n  \"unticked_ports\": [";
    bool first = true;
    for (const auto& name : state.UntickedPorts) {
      out += (first ? "" : ", ") + quoteJSON(name);
      first = false;
    }
    out += "]";
  }
  out += "\n";
  out += "}";
  return out;
}

Result<AppState> DecodeState(std::string_view content) {
  // Editors on some systems start a UTF-8 file with a byte-order mark.
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  AppState state = NewAppState();
  StateReader reader(state);
  const bool ok = json::sax_parse(repairText(content), &reader, json::input_format_t::json, true);
  if (!ok || reader.error()) return Fail(reader.error().value_or("malformed state"));
  state.Window = reader.window();
  bringIntoRange(state);
  return state;
}

}  // namespace veltro::model
