#include "json_text.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace sentrova {

namespace {

void writeString(const std::string& s, std::string& out) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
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
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Doubles as the classic writer prints them: "%#.16g", then the run of trailing zeros of
// the fraction cut down to one ("2.0", "0.820"); exponent forms stay as printed.
void writeDouble(double v, std::string& out) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%#.16g", v);
  char* ch = buf + std::strlen(buf) - 1;
  if (*ch == '0') {
    while (ch > buf && *ch == '0') --ch;
    char* lastNonZero = ch;
    while (ch >= buf) {
      if (*ch >= '0' && *ch <= '9') {
        --ch;
        continue;
      }
      if (*ch == '.') lastNonZero[2] = '\0';
      break;
    }
  }
  out += buf;
}

void write(const Json::Value& v, std::string& out) {
  switch (v.type()) {
    case Json::nullValue:
      out += "null";
      break;
    case Json::intValue:
      out += std::to_string(v.asLargestInt());
      break;
    case Json::uintValue:
      out += std::to_string(v.asLargestUInt());
      break;
    case Json::realValue:
      writeDouble(v.asDouble(), out);
      break;
    case Json::stringValue: {
      const char* b = nullptr;
      const char* e = nullptr;
      if (v.getString(&b, &e))
        writeString(std::string(b, e), out);
      else
        out += "\"\"";
      break;
    }
    case Json::booleanValue:
      out += v.asBool() ? "true" : "false";
      break;
    case Json::arrayValue: {
      out.push_back('[');
      for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        write(v[i], out);
      }
      out.push_back(']');
      break;
    }
    case Json::objectValue: {
      // jsoncpp keeps members ordered by the bytes of their names.
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        writeString(it.name(), out);
        out.push_back(':');
        write(*it, out);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string WriteCompactJson(const Json::Value& value) {
  std::string out;
  write(value, out);
  out.push_back('\n');
  return out;
}

bool ParseJson(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowSpecialFloats"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  out = Json::Value();
  // jsoncpp throws (rather than failing) on a text nested deeper than its stack limit, and
  // may throw on other malformed texts: any of these is a bad text, never an exception.
  try {
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (const std::exception&) {
    out = Json::Value();
    return false;
  }
}

bool BuildJsonObject(int count, const std::string* keys, const std::string* values, Json::Value& object) {
  for (int i = 0; i < count; ++i) object[keys[i]] = values[i];
  return true;
}

bool BuildJsonText(std::string& out, const std::string keys[2], const std::string values[2]) {
  Json::Value object(Json::objectValue);
  BuildJsonObject(2, keys, values, object);
  out = WriteCompactJson(object);
  return true;
}

}  // namespace sentrova
