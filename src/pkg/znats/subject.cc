/*
 * Builds bus subject strings and reply subjects. New validates the service and name and fills a
 * Subject with version "v1". getSubjectLine joins the version, the service-dependent prefix parts,
 * the scope and the task with dots. Reply subjects combine the inbox prefix with an identifier
 * taken from a freshly created cnats inbox.
 */
#include "znats/subject.h"

#include <nats/nats.h>

#include <fmt/format.h>

namespace znats {

std::string Subject::getSubjectLine(std::string_view scope, std::string_view task) const {
  std::string out = Version;
  if (Service == "pelrin" || Service == "apigw") {
    for (std::string_view p : {std::string_view(Service), scope, task}) {
      out.push_back('.');
      out.append(p);
    }
  } else if (Service == "any") {
    for (std::string_view p : {scope, task}) {
      out.push_back('.');
      out.append(p);
    }
  } else {
    for (std::string_view p : {std::string_view(Service), std::string_view(Name), scope, task}) {
      out.push_back('.');
      out.append(p);
    }
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

base::Result<Subject> New(std::string_view service, std::string_view name) {
  const char* word = nullptr;
  // The service is checked first, so an empty service reports "Service" even when a name is given.
  if (service.empty()) {
    word = "Service";
  } else if (service == "agent" && name.empty()) {
    word = "Agent";
  } else if (service == "router" && name.empty()) {
    word = "Router";
  }
  if (word != nullptr) {
    return base::Fail(fmt::format("{} name cannot be empty, subject text will be invalid", word),
                      base::ErrorKind::Invalid);
  }
  Subject s;
  s.Version = "v1";
  s.Service = std::string(service);
  s.Name = std::string(name);
  return s;
}

// "any" is neither empty nor agent/router, so the Result always holds a value.
Subject NewAny() { return *New("any", ""); }

std::string NewNUID() {
  // The NUID generator is not public in cnats; an inbox is "_INBOX." plus one.
  natsInbox* inbox = nullptr;
  // When creation fails, the result is an empty string.
  if (natsInbox_Create(&inbox) != NATS_OK || inbox == nullptr) return {};
  std::string_view text(inbox);
  auto dot = text.rfind('.');
  // Only the text after the last dot is kept, or the whole inbox text when it has no dot.
  std::string id(dot == std::string_view::npos ? text : text.substr(dot + 1));
  // The inbox is destroyed only after its text has been copied into id, because the view points
  // into its memory.
  natsInbox_Destroy(inbox);
  return id;
}

std::string ReplyAddress::Generate() const {
  std::string id = NewNUID();
  // Only an agent or router with a name gets the service and name in its reply subject. Every
  // other case, including an unnamed agent, gets the plain form.
  if (!Name.empty() && (Service == "agent" || Service == "router")) {
    return fmt::format("{}.{}.{}.{}", kInboxPrefix, Service, Name, id);
  }
  return fmt::format("{}.{}", kInboxPrefix, id);
}

std::string ReplyTo(std::string_view service, std::string_view name) {
  return ReplyAddress{std::string(service), std::string(name)}.Generate();
}

}  // namespace znats
