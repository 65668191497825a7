#include "service/context/trace.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace service::trace {
namespace {

TEST(TraceContextTest, ParseKeepsTheFieldsOfAValidHeader) {
  auto p = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(p->parent_id, "00f067aa0ba902b7");
  EXPECT_EQ(p->flags, "01");
  // Separators in the wrong places are refused even with the right length.
  EXPECT_FALSE(ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e47360-0f067aa0ba902b7-01"));
}

TEST(TraceContextTest, NewIdsAreRandomLowerHexAndNeverZero) {
  const std::regex trace_form("[0-9a-f]{32}");
  const std::regex span_form("[0-9a-f]{16}");
  std::set<std::string> traces, spans;
  for (int i = 0; i < 1000; ++i) {
    std::string t = NewTraceID();
    std::string s = NewSpanID();
    ASSERT_TRUE(std::regex_match(t, trace_form)) << t;
    ASSERT_TRUE(std::regex_match(s, span_form)) << s;
    ASSERT_TRUE(IsTraceID(t));
    traces.insert(t);
    spans.insert(s);
  }
  EXPECT_EQ(traces.size(), 1000u);
  EXPECT_EQ(spans.size(), 1000u);
}

TEST(TraceContextTest, OutgoingNamesTheRequestSpanAsParent) {
  ContextValues v;
  StartSpan(v, "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  EXPECT_EQ(v.trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(v.trace_flags, "00");
  ASSERT_NE(v.span_id, "00f067aa0ba902b7");
  EXPECT_EQ(OutgoingTraceparent(v), "00-4bf92f3577b34da6a3ce929d0e0e4736-" + v.span_id + "-00");
  // Detached work keeps the request's trace and span.
  Context ctx;
  ctx.Values() = v;
  EXPECT_EQ(OutgoingTraceparent(ctx.Detached().Values()), OutgoingTraceparent(v));

  ContextValues fresh;
  StartSpan(fresh, "");
  EXPECT_TRUE(IsTraceID(fresh.trace_id));
  EXPECT_EQ(fresh.trace_flags, kNewTraceFlags);
  EXPECT_EQ(OutgoingTraceparent(fresh),
            "00-" + fresh.trace_id + "-" + fresh.span_id + "-" + kNewTraceFlags);

  // A trace id that is not a W3C one (named by the caller) or a context with
  // no span of its own sends nothing.
  ContextValues named = fresh;
  named.trace_id = "req-42";
  EXPECT_EQ(OutgoingTraceparent(named), "");
  ContextValues background;
  background.trace_id = fresh.trace_id;
  EXPECT_EQ(OutgoingTraceparent(background), "");
}

}  // namespace
}  // namespace service::trace
