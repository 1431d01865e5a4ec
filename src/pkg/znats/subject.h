#pragma once
// Bus subject names and reply subjects, as every component of the system
// builds them. A subject is "v1", then (depending on the service) the
// service and the instance name, then a scope and a task joined by ".".
#include <string>
#include <string_view>

#include "base/error.h"

namespace znats {

// The process-wide inbox prefix: the NATS client's inbox prefix and the first
// part of every reply subject made here. Fixed for the life of the process.
inline constexpr std::string_view kInboxPrefix = "_INBOX.controller";

// The subjects ui-server uses. Each method gives the subject text.
class SubjectGenerator {
 public:
  virtual ~SubjectGenerator() = default;
  virtual std::string UIServerConfigRequest() const = 0;  // uiserver.request
  virtual std::string UIServerConfigure() const = 0;      // uiserver.configure
  virtual std::string UIServerSSOStart() const = 0;       // uiserver.sso
  virtual std::string AcmeDeploySolution() const = 0;     // acmesolution.deploy
  virtual std::string AcmeUndeploySolution() const = 0;   // acmesolution.undeploy
  virtual std::string AnyPing() const = 0;                // ping.ping
};

struct Subject : SubjectGenerator {
  std::string Version;
  std::string Service;
  std::string Name;
  std::string Scope;  // overwritten by every subject method
  std::string Task;   // overwritten by every subject method

  std::string UIServerConfigRequest() const override { return getSubjectLine("uiserver", "request"); }
  std::string UIServerConfigure() const override { return getSubjectLine("uiserver", "configure"); }
  std::string UIServerSSOStart() const override { return getSubjectLine("uiserver", "sso"); }
  std::string AcmeDeploySolution() const override { return getSubjectLine("acmesolution", "deploy"); }
  std::string AcmeUndeploySolution() const override { return getSubjectLine("acmesolution", "undeploy"); }
  std::string AnyPing() const override { return getSubjectLine("ping", "ping"); }

  // The subject for this service and name with the given scope and task:
  // "pelrin" and "apigw" leave out the name, "any" leaves out service and
  // name; empty fields stay as empty parts; trailing dots are removed.
  std::string getSubjectLine(std::string_view scope, std::string_view task) const;
};

// A Subject with Version "v1". Fails with "<Word> name cannot be empty,
// subject text will be invalid" when the service is empty ("Service") or is
// "agent"/"router" without a name ("Agent"/"Router").
base::Result<Subject> New(std::string_view service, std::string_view name);
// New("any", ""), which cannot fail.
Subject NewAny();

// Where a reply should go: reply subjects are "<prefix>.<id>", or
// "<prefix>.<service>.<name>.<id>" for a named agent or router.
struct ReplyAddress {
  std::string Service;
  std::string Name;
  // A fresh reply subject with a new unique identifier.
  std::string Generate() const;
};
std::string ReplyTo(std::string_view service, std::string_view name);

// A fresh unique identifier from the NATS client's generator: 22 letters and
// digits.
std::string NewNUID();

}  // namespace znats
