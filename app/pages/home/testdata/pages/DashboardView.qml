import QtQuick
import Norvane.L10n
import Norvane.Widgets

// A stand-in for the dashboard page in the shell's tests: a page scaffold with its title.
CommonScaffold {
    objectName: "dashboardView"
    title: AppLocalizations.localeName ? AppLocalizations.messageByKey("dashboard") : ""
}
