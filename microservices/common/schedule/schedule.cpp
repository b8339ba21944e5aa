/*
 * Converts schedules between values and JSON text. Reading is strict about the frequency and
 * writing is not, so a schedule can be marshalled into text that Unmarshal then rejects. Unmarshal
 * parses the bytes and hands the result to DecodeJson, whose field table sends the type to
 * UnmarshalValue and the other three keys to DecodeText. Marshal goes the other way, through the
 * to_json overloads that the Json constructor finds by argument-dependent lookup.
 */
#include "microservices/common/schedule/schedule.h"

#include <array>

#include "shared/base/json_writer.h"
#include "shared/vtserr/vtserr.h"

namespace vyr::schedule {

namespace jsonrecord = base::jsonrecord;

namespace {

bool IsFrequency(const std::string& text) {
  for (const ScheduleFrequencyT* f :
       {&kFrequencyNone, &kFrequencyOnce, &kFrequencyDaily, &kFrequencyWeekly, &kFrequencyMonthly}) {
    if (f->String() == text) return true;
  }
  return false;
}

error UnmarshalFailure(error cause) {
  return vtserr::New(vtserr::ErrInvalidScheduleFrequency,
                     "Error Unmarshalling(JSON) schedule frequency", std::move(cause));
}

}  // namespace

error ScheduleFrequencyT::UnmarshalJSON(std::string_view data) {
  auto parsed = jsonrecord::Parse(data);
  if (!parsed.ok()) return UnmarshalFailure(parsed.err);
  return UnmarshalValue(parsed.value);
}

error ScheduleFrequencyT::UnmarshalValue(const jsonrecord::Json& value) {
  // Decoding goes into a local, so a failure at either check leaves value_ as it was. A JSON null
  // leaves this text empty, so it fails the frequency check below and not the decode.
  std::string text;
  if (error e = jsonrecord::DecodeText(value, "ScheduleFrequencyT", text)) {
    return UnmarshalFailure(e);
  }
  if (!IsFrequency(text)) {
    return vtserr::New(vtserr::ErrInvalidScheduleFrequency,
                       "Invalid data for schedule type, data: " + text);
  }
  value_ = std::move(text);
  return nullptr;
}

Result<std::string> ScheduleFrequencyT::MarshalJSON() const {
  auto out = base::MarshalJson(jsonrecord::Json(value_));
  if (!out.ok()) {
    return vtserr::New(vtserr::ErrInvalidScheduleFrequency,
                       "Error Mmarshalling(JSON) schedule frequency", out.err);
  }
  return out;
}

void to_json(jsonrecord::Json& j, const ScheduleFrequencyT& frequency) { j = frequency.String(); }

void to_json(jsonrecord::Json& j, const ScheduleT& schedule) {
  j = jsonrecord::Json::object();
  j["type"] = schedule.Type;
  j["startdate"] = schedule.StartDate;
  j["starttime"] = schedule.StartTime;
  j["duration"] = schedule.Duration;
}

Result<std::string> Marshal(const ScheduleT& schedule) {
  return base::MarshalJson(jsonrecord::Json(schedule));
}

error DecodeJson(const jsonrecord::Json& value, ScheduleT& out) {
  using jsonrecord::Json;
  // The lambdas write straight into out, so fields decoded before a failure keep their new values.
  // A caller that needs all or nothing must decode into a copy.
  const std::array<jsonrecord::Field, 4> fields{{
      {"type", [&](const Json& v) { return out.Type.UnmarshalValue(v); }},
      {"startdate",
       [&](const Json& v) { return jsonrecord::DecodeText(v, "ScheduleT.startdate", out.StartDate); }},
      {"starttime",
       [&](const Json& v) { return jsonrecord::DecodeText(v, "ScheduleT.starttime", out.StartTime); }},
      {"duration",
       [&](const Json& v) { return jsonrecord::DecodeText(v, "ScheduleT.duration", out.Duration); }},
  }};
  return jsonrecord::DecodeObject(value, "ScheduleT", fields);
}

error Unmarshal(std::string_view data, ScheduleT& out) {
  auto parsed = jsonrecord::Parse(data);
  // A parse failure returns before out is touched.
  if (!parsed.ok()) return parsed.err;
  return DecodeJson(parsed.value, out);
}

}  // namespace vyr::schedule
