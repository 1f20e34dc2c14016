// A control plane with no jobs, for tests that start the agent role without
// migrating anything: the agent registers, learns there is nothing to do and
// quits at shutdown.
#ifndef TARN_TESTS_INTEGRATION_EMPTY_CONTROL_PLANE_H_
#define TARN_TESTS_INTEGRATION_EMPTY_CONTROL_PLANE_H_

#include <memory>
#include <string>

#include "control_plane_emulator/launcher.h"
#include "subprocess.h"

namespace tarn::testing {

// Account keys the agent signs with.
inline constexpr const char* kControlPlaneAk = "test-ak";
inline constexpr const char* kControlPlaneSk = "test-sk";

// Starts the emulator with an empty jobs file in dir; null (with the reason
// in *error) when it does not start.
inline std::unique_ptr<control_plane_emulator::ControlPlaneEmulatorProcess> StartEmptyControlPlane(
    const std::string& dir, std::string* error) {
  WriteText(dir + "/jobs.json", "{\"jobs\": []}\n");
  return control_plane_emulator::ControlPlaneEmulatorProcess::Start(
      {"--jobs=" + dir + "/jobs.json", std::string("--public-key=") + TARN_DEMO_PUBLIC_KEY,
       std::string("--credentials=") + kControlPlaneAk + ":" + kControlPlaneSk},
      error);
}

}  // namespace tarn::testing

#endif  // TARN_TESTS_INTEGRATION_EMPTY_CONTROL_PLANE_H_
