/*
 * Runs one request through a handler in process and turns the answer into values a test can
 * compare. A test describes the request in a Call, Serve hands it to the handler and copies the
 * buffered response into an Answer, and Responses parses a multistatus body from there. Hrefs,
 * prop and HrefOf then pick out the parts to check, while Propfind builds a request body to put
 * into a Call.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dav/xml_request.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace dav::testing {

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
};

struct Call {
  Call(std::string m, std::string p, std::string b = "",
       std::vector<std::pair<std::string, std::string>> h = {}, std::string who = "/alice/")
      : method(std::move(m)),
        path(std::move(p)),
        body(std::move(b)),
        headers(std::move(h)),
        principal(std::move(who)) {}

  std::string method;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string principal;  // "" for a request without one
};

template <class Handler>
Answer Serve(const Handler& h, const Call& c) {
  http::Request r;
  r.method = c.method;
  r.path = c.path;
  // Both fields get the same text, so a path reaches the handler exactly as the test wrote it,
  // with no query split off.
  r.target = c.path;
  r.body = c.body;
  for (const auto& [k, v] : c.headers) r.headers.add(k, v);
  if (!c.principal.empty()) r.ctx = r.ctx.withPrincipal(c.principal);
  http::BufferedResponse w;
  h.serve(w, r);
  return Answer{w.status(), w.headers(), w.body()};
}

// One <response> of a multistatus answer, read back with the XML parser.
struct ResponseView {
  std::string href;
  std::string status;  // a response-level status, "" when it has propstats
  std::string description;
  // A list rather than a map, so the order of the propstats and any repeated status stay visible
  // to a test.
  std::vector<std::pair<std::string, std::vector<XmlElement>>> propstats;  // status -> props

  // The property in the propstat with that status line, or nullptr.
  const XmlElement* prop(std::string_view ns, std::string_view name,
                         std::string_view want = "HTTP/1.1 200 OK") const {
    for (const auto& [s, props] : propstats) {
      if (s != want) continue;
      for (const auto& p : props)
        if (p.is(ns, name)) return &p;
    }
    // The pointer returned above points into this view, so the view must outlive it.
    return nullptr;
  }
};

// Parses a 207 body; fails the test when it is not a DAV:multistatus document.
inline std::vector<ResponseView> Responses(const std::string& body) {
  std::vector<ResponseView> out;
  auto doc = ParseXml(body);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().text()) << "\n" << body;
  // EXPECT_TRUE does not leave the function, and ASSERT_TRUE cannot be used where a value is
  // returned, so this line keeps a failed parse from being dereferenced.
  if (!doc) return out;
  EXPECT_TRUE(doc->is(kNsDav, "multistatus")) << body;
  for (const auto& r : doc->children) {
    if (!r.is(kNsDav, "response")) continue;
    ResponseView v;
    for (const auto& c : r.children) {
      if (c.is(kNsDav, "href") && v.href.empty()) v.href = c.text;
      if (c.is(kNsDav, "status")) v.status = c.text;
      if (c.is(kNsDav, "responsedescription")) v.description = c.text;
      if (c.is(kNsDav, "propstat")) {
        const XmlElement* st = c.child(kNsDav, "status");
        const XmlElement* pr = c.child(kNsDav, "prop");
        // A propstat without a status is kept under "", which the default status of prop() never
        // matches.
        v.propstats.emplace_back(st ? st->text : "", pr ? pr->children : std::vector<XmlElement>{});
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

inline std::vector<std::string> Hrefs(const std::vector<ResponseView>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.href);
  return out;
}

// The text of the first href child of a property, "" when there is none.
inline std::string HrefOf(const XmlElement* prop) {
  if (!prop) return "";
  const XmlElement* h = prop->child(kNsDav, "href");
  return h ? h->text : "";
}

// The text goes in unescaped, so it must be markup using the prefixes bound here: D, C, CR, CS or
// A.
inline std::string Propfind(std::string_view props) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" "
         "xmlns:CR=\"urn:ietf:params:xml:ns:carddav\" xmlns:CS=\"http://calendarserver.org/ns/\" "
         "xmlns:A=\"http://apple.com/ns/ical/\"><D:prop>" +
         std::string(props) + "</D:prop></D:propfind>";
}

}  // namespace dav::testing
