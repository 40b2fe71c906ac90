import QtQuick
import Norvane.L10n
import Norvane.Widgets

// A stand-in for the proxies page in the shell's tests: a page scaffold with its title.
CommonScaffold {
    objectName: "proxiesView"
    title: AppLocalizations.localeName ? AppLocalizations.messageByKey("proxies") : ""
}
