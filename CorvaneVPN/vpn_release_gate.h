#pragma once

namespace ombrel {

// The release checklist for routing traffic over the tunnel automatically. Nothing in this
// module enables automatic routing; whatever does must ask here first.
struct VPNReleaseGate {
  bool cellularSoakPassed = false;
  bool networkSwitchPassed = false;
  bool lossAndLatencyPassed = false;
  bool pairingRegressionPassed = false;
  bool securityReviewPassed = false;

  // True only when all five checks passed.
  constexpr bool mayEnableAutomaticRouting() const {
    return cellularSoakPassed && networkSwitchPassed && lossAndLatencyPassed &&
           pairingRegressionPassed && securityReviewPassed;
  }
};

}  // namespace ombrel
