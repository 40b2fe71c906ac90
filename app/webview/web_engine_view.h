// The support chat's web view on Qt WebEngine: a WebEngineView with a
// browsing-data store of its own that lives in memory and goes with the view.
// prepareProcess() readies the process for it before the application object
// exists and installs it as the support session's view.
#pragma once

namespace norvane::webview {

// Call before the application object is made. Does nothing in a build
// without Qt WebEngine.
void prepareProcess();

}  // namespace norvane::webview
