/*
 * Reads one index's settings out of the search engine's settings reply and writes the body that
 * changes its read-only block. DecodeEsSettings goes down the reply one record at a time, and
 * ReadIndex copies the texts of the innermost one. An absent or null record on the way ends the
 * walk with success and HasIndexSettings false, while a value of the wrong kind ends it with an
 * error. EncodePutSettings works on its own record and shares no state with the decoder.
 */
#include "tools/common/probes/essettings.h"

#include <nlohmann/json.hpp>

#include "shared/base/format.h"
#include "shared/base/json_writer.h"

namespace vyr::probes {
namespace {

using nlohmann::json;

error KindError(const json& v, std::string_view key, std::string_view want) {
  return NewError(base::Sprintf("json: cannot decode %s into \"%s\" (%s)",
                                base::JsonKindName(v.type()), key, want));
}

// The member `key` of `object` when it is present and not null.
const json* Member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// A record member: an object, or absent/null (nullptr, nothing to read).
Result<const json*> Record(const json& object, std::string_view key) {
  const json* v = Member(object, key);
  // The cast makes this a successful result holding a null pointer; a bare nullptr could also
  // stand for an error value.
  if (v == nullptr) return static_cast<const json*>(nullptr);
  if (!v->is_object()) return KindError(*v, key, "an object");
  return v;
}

error Text(const json& object, const char* key, std::string& field) {
  const json* v = Member(object, key);
  if (v == nullptr) return nullptr;
  if (!v->is_string()) return KindError(*v, key, "a text");
  field = v->get<std::string>();
  return nullptr;
}

// Does not go through Member, which treats absent and null alike: here an absent key keeps the
// field and a null clears it.
error OptionalText(const json& object, const char* key, std::optional<std::string>& field) {
  const auto it = object.find(key);
  if (it == object.end()) return nullptr;
  if (it->is_null()) {
    field.reset();
    return nullptr;
  }
  if (!it->is_string()) return KindError(*it, key, "a text");
  field = it->get<std::string>();
  return nullptr;
}

// Stops at the first bad member and may leave `out` partly filled; the caller then returns the
// error and drops the record.
error ReadIndex(const json& index, EsIndex& out) {
  if (error err = Text(index, "number_of_shards", out.Shards)) return err;
  auto blocks = Record(index, "blocks");
  if (!blocks.ok()) return blocks.err;
  if (blocks.value != nullptr) {
    if (error err = OptionalText(*blocks.value, "read_only_allow_delete", out.Blocks.Readonly)) {
      return err;
    }
  }
  if (error err = Text(index, "provided_name", out.Name)) return err;
  if (error err = Text(index, "creation_date", out.Date)) return err;
  if (error err = Text(index, "number_of_replicas", out.Replicas)) return err;
  if (error err = Text(index, "uuid", out.UUID)) return err;
  auto version = Record(index, "version");
  if (!version.ok()) return version.err;
  if (version.value != nullptr) {
    if (error err = Text(*version.value, "created", out.Version.Created)) return err;
  }
  return nullptr;
}

}  // namespace

Result<EsSettings> DecodeEsSettings(std::string_view body, std::string_view index_name) {
  auto parsed = base::ParseJson(body);
  if (!parsed.ok()) return parsed.err;
  // The record pointers below point into this parsed tree, so it must stay alive until ReadIndex
  // has copied the texts out.
  const json& top = parsed.value;
  EsSettings out;
  if (top.is_null()) return out;
  if (!top.is_object()) return KindError(top, "settings reply", "an object");
  auto entry = Record(top, index_name);
  if (!entry.ok()) return entry.err;
  // The reply was readable but does not hold this index: success, with HasIndexSettings still
  // false.
  if (entry.value == nullptr) return out;
  auto settings = Record(*entry.value, "settings");
  if (!settings.ok()) return settings.err;
  if (settings.value == nullptr) return out;
  auto index = Record(*settings.value, "index");
  if (!index.ok()) return index.err;
  if (index.value == nullptr) return out;
  if (error err = ReadIndex(*index.value, out.IndexEntry.Settings.Index)) return err;
  // Set last, once the settings were read. An empty "index" object counts as present, which lets a
  // caller tell "no block" from "nothing known".
  out.HasIndexSettings = true;
  return out;
}

Result<std::string> EncodePutSettings(const PutSettings& settings) {
  nlohmann::ordered_json blocks = nlohmann::ordered_json::object();
  if (settings.Index.Blocks.Readonly) {
    blocks["read_only_allow_delete"] = *settings.Index.Blocks.Readonly;
  } else {
    // The null is written out: without the key the request would not ask for the setting to be
    // reset.
    blocks["read_only_allow_delete"] = nullptr;
  }
  nlohmann::ordered_json index = nlohmann::ordered_json::object();
  // Built from the inside out, each object being moved into the one around it.
  index["blocks"] = std::move(blocks);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["index"] = std::move(index);
  return base::MarshalJson(body);
}

}  // namespace vyr::probes
