// Trigger-and-action rules of the "taaction" update action: each rule pairs one trigger (a
// condition on the update's outcome or on the machine) with actions that run when it fires.
// Triggers and actions are made by name from registered prototypes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/include/xml/xmlutils.h"
#include "upgrade/upgrade/actions.h"

namespace upgrade {

class CTAManager;

class ITATrigger {
 public:
  virtual ~ITATrigger() = default;
  virtual std::wstring GetName() const = 0;
  // A new trigger configured from the element, or null when the element is unusable.
  virtual std::unique_ptr<ITATrigger> CreateFromElement(const XmlNode& element,
                                                        CTAManager* manager) const = 0;
  virtual bool Evaluate(const ReplacedFiles* argument) const = 0;
};

class ITAAction {
 public:
  virtual ~ITAAction() = default;
  virtual std::wstring GetName() const = 0;
  virtual std::unique_ptr<ITAAction> CreateFromElement(const XmlNode& element) const = 0;
  // False stops the rule's later actions.
  virtual bool Execute() = 0;
};

class CTAManager {
 public:
  // Registers the built-in prototypes.
  CTAManager();
  ~CTAManager();
  CTAManager(const CTAManager&) = delete;
  CTAManager& operator=(const CTAManager&) = delete;

  // A second prototype under a name already registered is dropped.
  void RegisterTrigger(std::unique_ptr<ITATrigger> prototype);
  void RegisterAction(std::unique_ptr<ITAAction> prototype);

  // Builds the rules of a "taaction" element. False when its "ta" children cannot be
  // selected or one cannot be fetched (rules built before stay).
  bool ParseRules(const XmlNode& element);
  // Runs the actions of every rule whose trigger fires.
  void RunRules(const ReplacedFiles* argument);

  std::unique_ptr<ITATrigger> ParseTrigger(const XmlNode& element);
  std::unique_ptr<ITAAction> ParseAction(const XmlNode& element);

  size_t rule_count() const { return rules_.size(); }

 private:
  struct Rule {
    std::unique_ptr<ITATrigger> trigger;
    std::vector<std::unique_ptr<ITAAction>> actions;
  };

  std::vector<Rule> rules_;
  std::map<std::wstring, std::unique_ptr<ITATrigger>> triggers_;
  std::map<std::wstring, std::unique_ptr<ITAAction>> actions_;
};

}  // namespace upgrade
