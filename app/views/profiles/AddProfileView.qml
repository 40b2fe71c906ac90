import QtQuick
import Norvane.L10n
import Norvane.Widgets
import Norvane.Profiles

// The three ways of adding a profile: a QR code picture, a file, a URL. The
// view only asks; the add operations fetch, check, store and close it.
Flickable {
    id: view
    objectName: "addProfileView"

    contentHeight: rows.implicitHeight
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    function addFromUrl() {
        Sheets.showCommonInputDialog(urlDialog, view, {
            title: AppLocalizations.importFromURL,
            value: "",
            labelText: AppLocalizations.url,
            validateOnLeave: true,
            validator: text => ProfileActions.urlError(text)
        }, result => {
            // A dismissed dialog answers nothing; the text goes on untrimmed.
            if (typeof result === "string")
                ProfileActions.addProfileFormURL(result);
        });
    }

    Column {
        id: rows
        width: view.width
        ListItem {
            objectName: "addFromQrCode"
            width: rows.width
            title: AppLocalizations.qrcode
            subtitle: AppLocalizations.qrcodeDesc
            tapAction: () => ProfileActions.addProfileFormQrCode()
            leading: Component {
                CommonIcon {
                    glyph: "\uef6b"
                }
            }
        }
        ListItem {
            objectName: "addFromFile"
            width: rows.width
            title: AppLocalizations.file
            subtitle: AppLocalizations.fileDesc
            tapAction: () => ProfileActions.addProfileFormFile()
            leading: Component {
                CommonIcon {
                    glyph: "\ue2c6"
                }
            }
        }
        ListItem {
            objectName: "addFromUrl"
            width: rows.width
            title: AppLocalizations.url
            subtitle: AppLocalizations.urlDesc
            tapAction: () => view.addFromUrl()
            leading: Component {
                CommonIcon {
                    glyph: "\ue157"
                }
            }
        }
    }

    Component {
        id: urlDialog
        InputDialog {}
    }
}
