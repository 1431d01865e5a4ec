/*
 * Tests subject layout for each kind of service, the trimming of trailing dots, the errors New
 * returns for missing names, and the form and freshness of reply subjects.
 */
#include "znats/subject.h"

#include <regex>

#include <gtest/gtest.h>

namespace znats {
namespace {

// "any" drops both service and name, leaving version, scope and task.
TEST(Subject, UIServerSubjectsOnAny) {
  Subject s = NewAny();
  EXPECT_EQ(s.UIServerConfigRequest(), "v1.uiserver.request");
  EXPECT_EQ(s.UIServerConfigure(), "v1.uiserver.configure");
  EXPECT_EQ(s.UIServerSSOStart(), "v1.uiserver.sso");
  EXPECT_EQ(s.AcmeDeploySolution(), "v1.acmesolution.deploy");
  EXPECT_EQ(s.AcmeUndeploySolution(), "v1.acmesolution.undeploy");
  EXPECT_EQ(s.AnyPing(), "v1.ping.ping");
}

// pelrin and apigw ignore the name. An unknown service with an empty name keeps an empty part,
// which produces the double dot.
TEST(Subject, LayoutByService) {
  struct Case {
    std::string service, name, want;
  } cases[] = {
      {"agent", "edge1", "v1.agent.edge1.uiserver.request"},
      {"router", "r1", "v1.router.r1.uiserver.request"},
      {"pelrin", "ignored", "v1.pelrin.uiserver.request"},
      {"apigw", "", "v1.apigw.uiserver.request"},
      {"any", "ignored", "v1.uiserver.request"},
      {"uiserver", "", "v1.uiserver..uiserver.request"},
  };
  for (const auto& c : cases) {
    auto s = New(c.service, c.name);
    ASSERT_TRUE(s) << c.service;
    EXPECT_EQ(s->UIServerConfigRequest(), c.want) << c.service;
  }
}

TEST(Subject, ScopeAndTaskAreOverwrittenAndTrailingDotsGo) {
  Subject s = NewAny();
  // The Scope and Task fields are never read, because each subject method passes its own scope and
  // task.
  s.Scope = "x";
  s.Task = "y";
  EXPECT_EQ(s.UIServerConfigure(), "v1.uiserver.configure");
  // Every empty trailing part is stripped, leaving only the version.
  EXPECT_EQ(s.getSubjectLine("", ""), "v1");
  Subject agent = *New("agent", "a");
  EXPECT_EQ(agent.getSubjectLine("", ""), "v1.agent.a");
}

// The "" with "x" case shows that an empty service is reported before the name is looked at.
TEST(Subject, NameRequired) {
  struct Case {
    std::string service, name, word;
  } cases[] = {{"", "", "Service"}, {"", "x", "Service"}, {"agent", "", "Agent"}, {"router", "", "Router"}};
  for (const auto& c : cases) {
    auto s = New(c.service, c.name);
    ASSERT_FALSE(s) << c.service;
    EXPECT_EQ(s.error().message(), c.word + " name cannot be empty, subject text will be invalid");
  }
  // Services other than agent and router may have an empty name.
  EXPECT_TRUE(New("pelrin", ""));
}

TEST(ReplyAddress, FreshSubjectsUnderTheInboxPrefix) {
  // The expected pattern is 22 letters or digits after the prefix, as NewNUID promises.
  std::regex plain(R"(_INBOX\.controller\.[A-Za-z0-9]{22})");
  std::string a = ReplyTo("uiserver", "");
  std::string b = ReplyTo("uiserver", "");
  EXPECT_TRUE(std::regex_match(a, plain)) << a;
  EXPECT_NE(a, b);
  // A named service other than agent or router still gets the plain reply form.
  EXPECT_TRUE(std::regex_match(ReplyTo("uiserver", "named"), plain));
  EXPECT_TRUE(std::regex_match(ReplyTo("agent", "edge1"),
                               std::regex(R"(_INBOX\.controller\.agent\.edge1\.[A-Za-z0-9]{22})")));
  // An agent without a name falls back to the plain reply form.
  EXPECT_TRUE(std::regex_match(ReplyTo("agent", ""), plain));
}

}  // namespace
}  // namespace znats
