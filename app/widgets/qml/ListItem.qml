import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.Widgets

// The settings row: leading, title, subtitle and trailing, its behaviour
// given by `delegate`, a plain object whose `kind` picks it:
//   plain (no kind)  the row's tap runs `tapAction`; without one it is inert
//   "open"     { page, maxWidth, blur, forcePage, onChanged }
//   "switch"   { value, onChanged }
//   "radio"    { value, onTap }
//   "options"  { title, options, value, textBuilder, onChanged }
//   "input"    { title, value, suffixText, resetValue, validator, onChanged }
// A new value only goes back through the delegate's callback; the row shows
// what the owner passes next.
AbstractButton {
    id: row

    property string title
    property string subtitle
    property color subtitleColor: Theme.colorScheme.onSurfaceVariant
    property Component leading: null
    property Component trailing: null
    property var delegate: ({})
    property var tapAction: null
    property bool dense: false
    property real horizontalTitleGap: 16
    property real minVerticalPadding: 12
    // Qt.AlignVCenter or Qt.AlignTop: how leading and trailing sit against the title block.
    property int titleAlignment: Qt.AlignVCenter

    readonly property string kind: delegate && delegate.kind ? delegate.kind : "plain"
    readonly property bool _tappable: kind !== "plain" || tapAction !== null
    readonly property RadioGroup _radioGroup: kind === "radio" ? _findRadioGroup() : null

    function _findRadioGroup() {
        for (let item = row.parent; item; item = item.parent) {
            if (item.radioGroup !== undefined && item.radioGroup !== null)
                return item.radioGroup;
        }
        return null;
    }

    function open() {
        const d = row.delegate;
        switch (row.kind) {
        case "input":
            Sheets.showCommonInputDialog(inputDialog, row, {
                title: d.title,
                value: d.value,
                suffixText: d.suffixText || "",
                resetValue: d.resetValue,
                validator: d.validator || null
            }, result => d.onChanged && d.onChanged(result));
            break;
        case "options":
            Sheets.showCommonDialog(optionsDialog, row, {
                title: d.title,
                options: d.options,
                value: d.value,
                textBuilder: d.textBuilder || (option => String(option))
            }, result => d.onChanged && d.onChanged(result));
            break;
        case "open":
            if (Sheets.viewMode(row) === "mobile") {
                BaseNavigator.openContainer(row, d.page, result => d.onChanged && d.onChanged(result));
                break;
            }
            Sheets.showExtend(row, d.page, {
                maxWidth: d.maxWidth,
                blur: d.blur === true,
                forcePage: d.forcePage === true
            }, result => d.onChanged && d.onChanged(result));
            break;
        case "switch":
            d.onChanged(!d.value);
            break;
        case "radio":
            if (d.onTap)
                d.onTap();
            break;
        default:
            if (row.tapAction)
                row.tapAction();
        }
    }

    enabled: true
    hoverEnabled: _tappable
    focusPolicy: _tappable ? Qt.StrongFocus : Qt.NoFocus
    leftPadding: 16
    rightPadding: kind === "switch" ? 8 : 16
    topPadding: minVerticalPadding
    bottomPadding: minVerticalPadding
    implicitWidth: leftPadding + rightPadding + content.implicitWidth
    implicitHeight: Math.max(topPadding + bottomPadding + content.implicitHeight,
                             (subtitle.length > 0 ? 64 : 48) + (dense ? 0 : 8))
    onClicked: if (_tappable) open()

    background: Rectangle {
        color: row._tappable && (row.down || row.hovered)
               ? Theme.withOpacity(Theme.colorScheme.onSurface, row.down ? 0.1 : 0.08) : "transparent"
    }

    // Held outside the deferred contentItem so that the ids inside it bind at once.
    contentItem: _body
    property Item _body: RowLayout {
        id: content
        spacing: row.horizontalTitleGap
        Loader {
            Layout.alignment: row.titleAlignment
            active: row.kind === "radio" || row.leading !== null
            visible: active
            sourceComponent: row.kind === "radio" ? radio : row.leading
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2
            Text {
                objectName: "rowTitle"
                Layout.fillWidth: true
                text: row.title
                elide: Text.ElideRight
                font.pixelSize: (row.dense ? 14 : 16) * Theme.textScale
                color: Theme.colorScheme.onSurface
            }
            Text {
                objectName: "rowSubtitle"
                Layout.fillWidth: true
                visible: row.subtitle.length > 0
                text: row.subtitle
                wrapMode: Text.Wrap
                font.pixelSize: 14 * Theme.textScale
                color: row.subtitleColor
            }
        }
        Loader {
            Layout.alignment: row.titleAlignment
            active: row.kind === "switch" || row.trailing !== null
            visible: active
            sourceComponent: row.kind === "switch" ? switchControl : row.trailing
        }
    }

    Component {
        id: switchControl
        Switch {
            objectName: "rowSwitch"
            // Shows the owner's value; a toggle only reports the new one.
            checkable: false
            checked: row.delegate.value === true
            onClicked: row.delegate.onChanged(!row.delegate.value)
        }
    }
    Component {
        id: radio
        RadioButton {
            objectName: "rowRadio"
            padding: 0
            checkable: false
            checked: row._radioGroup !== null && row._radioGroup.value === row.delegate.value
            onClicked: {
                if (row._radioGroup)
                    row._radioGroup.changed(checked ? null : row.delegate.value);
            }
        }
    }
    Component {
        id: inputDialog
        InputDialog {}
    }
    Component {
        id: optionsDialog
        OptionsDialog {}
    }
}
