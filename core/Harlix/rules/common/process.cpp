/*
 * Builds rules that compare the name or path of the process behind a connection with a text or a
 * regular expression. NewProcess compiles the expression up front, so a bad one fails there and
 * not during matching. Match waits for the process lookup before it reads the record.
 */
#include "Harlix/rules/common/process.h"

#include <optional>

#include "Harlix/rules/common/regex.h"
#include "Harlix/rules/common/text.h"

namespace harlix::rules::common {
namespace {

RuleType KindOf(bool name_only, bool regex) {
  if (name_only) return regex ? RuleType::kProcessNameRegex : RuleType::kProcessName;
  return regex ? RuleType::kProcessPathRegex : RuleType::kProcessPath;
}

class Process final : public Base {
 public:
  // regex holds a value only for the -REGEX kinds; its presence selects both the reported rule
  // type and the way Match compares.
  Process(std::string_view process, std::string_view adapter, bool name_only, std::optional<Regex> regex)
      : adapter_(adapter), process_(process), name_only_(name_only), regex_(std::move(regex)) {}
  const std::string& Adapter() const override { return adapter_; }
  const std::string& Payload() const override { return process_; }
  constant::RuleType RuleType() const override { return KindOf(name_only_, regex_.has_value()); }

  Task<std::pair<bool, std::string>> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override {
    // The lookup is optional in the helper. It has to finish before the next line, which picks the
    // field to test.
    if (helper.FindProcess) co_await helper.FindProcess();
    const std::string& subject = name_only_ ? m.process : m.process_path;
    // A connection without a known process never hits, even for ".*".
    const bool hit = !subject.empty() && (regex_ ? regex_->MatchString(subject) : EqualFold(subject, process_));
    // The adapter is returned on a miss as well, so callers must look at the flag.
    co_return std::pair<bool, std::string>{hit, adapter_};
  }

 private:
  const std::string adapter_;
  const std::string process_;
  const bool name_only_;
  const std::optional<Regex> regex_;
};

}  // namespace

Result<RulePtr> NewProcess(std::string_view process, std::string_view adapter, bool name_only, bool regex) {
  std::optional<Regex> compiled;
  if (regex) {
    auto r = Regex::Compile(process);
    if (!r) return Fail(r.error());
    compiled = std::move(*r);
  }
  return std::make_shared<Process>(process, adapter, name_only, std::move(compiled));
}

}  // namespace harlix::rules::common
