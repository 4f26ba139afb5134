// Test programs only: a rule list of a test's own as the process default,
// alone or beside the scratch configuration store.
#pragma once

#include <optional>
#include <string>

#include "config/testing/scratch_store.h"
#include "rule/rule_list.h"

namespace tarnwick::rule::testing_seam {
// Makes l the process default rule list (nullptr: the built-in one) and
// gives the one it replaces.
RuleList* ExchangeDefaultRuleList(RuleList* l);
}  // namespace tarnwick::rule::testing_seam

namespace tarnwick::testing {

// A fresh, empty rule list that is the process default while this lives;
// at the end its rules are disabled and the previous list is back. Nest them
// like scopes.
class ScopedDefaultRuleList {
 public:
  ScopedDefaultRuleList() : previous_(rule::testing_seam::ExchangeDefaultRuleList(&list_)) {}
  ~ScopedDefaultRuleList() { rule::testing_seam::ExchangeDefaultRuleList(previous_); }
  ScopedDefaultRuleList(const ScopedDefaultRuleList&) = delete;
  ScopedDefaultRuleList& operator=(const ScopedDefaultRuleList&) = delete;

 private:
  rule::RuleList list_;
  rule::RuleList* previous_;
};

// The scratch-store fixture with an empty rule list of the test's own, whose
// rules are disabled before the store goes.
class ScratchRulesTest : public ScratchStoreTest {
 protected:
  explicit ScratchRulesTest(std::string prefix) : ScratchStoreTest(std::move(prefix)) {}

  void SetUp() override {
    ScratchStoreTest::SetUp();
    FreshRuleList();
  }

  void TearDown() override {
    rules_.reset();
    ScratchStoreTest::TearDown();
  }

  // Disables the test's rules and starts over from an empty list.
  void FreshRuleList() {
    rules_.reset();
    rules_.emplace();
  }

 private:
  std::optional<ScopedDefaultRuleList> rules_;
};

}  // namespace tarnwick::testing
