import QtQuick
import Norvane.L10n
import Norvane.Widgets

// A stand-in for the profiles page in the shell's tests: a page scaffold with its title.
CommonScaffold {
    objectName: "profilesView"
    title: AppLocalizations.localeName ? AppLocalizations.messageByKey("profiles") : ""
}
