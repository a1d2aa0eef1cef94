#include "web/page.hpp"

#include "http/html.hpp"

namespace web {

std::string PageHead(std::string_view title, std::string_view style) {
  std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
      http::HtmlEscape(title) + "</title>";
  if (!style.empty()) head += "<style>" + std::string(style) + "</style>";
  head += "</head>\n<body>\n";
  return head;
}

void WritePage(http::ResponseWriter& w, int status, std::string_view html,
               std::string_view contentSecurityPolicy) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Cache-Control", "no-store");
  // Pages hold buttons and links that change data: no other site may frame them.
  w.header().set("X-Frame-Options", "DENY");
  // Their URLs carry object paths and addresses, which no other site is told. The page's own
  // forms still send their origin ("no-referrer" would make it "null"), which /respond checks.
  w.header().set("Referrer-Policy", "same-origin");
  w.header().set("Content-Security-Policy", std::string(contentSecurityPolicy));
  w.writeHeader(status);
  w.write(html);
}

}  // namespace web
