/*
 * Builds the option closures that Reconfigure applies in order to a copy of the settings; each one
 * overwrites the fields it names, so a later option of the same kind wins, and none checks its
 * value. Also reduces a software name to the characters New keeps for the log name.
 */
#include "loglib/loglib.h"

namespace loglib {

LoggerOption OptSeverity(Severity severity) {
  return [severity](LoggerSettings& s) { s.severity = severity; };
}

LoggerOption OptDestination(Destination dest) {
  return [dest](LoggerSettings& s) { s.dest = dest; };
}

LoggerOption OptColorOutput(bool color) {
  return [color](LoggerSettings& s) { s.colorOutput = color; };
}

LoggerOption OptFileOptions(FileOptions o) {
  return [o = std::move(o)](LoggerSettings& s) { s.file = o; };
}

LoggerOption OptIOWriter(std::shared_ptr<Writer> writer) {
  return [writer = std::move(writer)](LoggerSettings& s) { s.customWriter = writer; };
}

LoggerOption OptSingleFile(std::string path) {
  return [path = std::move(path)](LoggerSettings& s) { s.singleFilePath = path; };
}

LoggerOption OptBufferSize(int size) {
  return [size](LoggerSettings& s) { s.bufferSize = size; };
}

LoggerOption OptMultiWriter(std::shared_ptr<Writer> writer) {
  return [writer = std::move(writer)](LoggerSettings& s) { s.customMultiWriter = writer; };
}

LoggerOption OptW3C(bool on) {
  return [on](LoggerSettings& s) { s.formatW3C = on; };
}

LoggerOption OptClock(Clock clock) {
  return [clock = std::move(clock)](LoggerSettings& s) { s.clock = clock; };
}

// Sets all four syslog fields together, so an empty tag or marker passed here replaces one set
// earlier.
LoggerOption OptSyslog(std::string network, std::string address, std::string tag, std::string marker) {
  return [=](LoggerSettings& s) {
    s.network = network;
    s.address = address;
    s.tag = tag;
    s.marker = marker;
  };
}

LoggerOption OptChainSecret(std::string secret) {
  return [secret = std::move(secret)](LoggerSettings& s) { s.chainSecret = secret; };
}

LoggerOption OptChainRequired(bool required) {
  return [required](LoggerSettings& s) { s.chainRequired = required; };
}

LoggerOption OptChainKeyForFile(ChainKeyFunc keyForFile) {
  return [keyForFile = std::move(keyForFile)](LoggerSettings& s) { s.chainKeyForFile = keyForFile; };
}

LoggerOption OptChainAnchorSink(ChainAnchorSink sink) {
  return [sink = std::move(sink)](LoggerSettings& s) { s.chainAnchorSink = sink; };
}

// Keeps only ASCII letters, digits, '-', '_' and '.', dropping every other byte, including each
// byte of a multi-byte UTF-8 character: "my app/v2" gives "myappv2".
std::string SanitizeSoftwareName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (keep) out += c;
  }
  return out;
}

}  // namespace loglib
