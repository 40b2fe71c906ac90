import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// The form of a new ticket: subject, urgency and details, checked when
// sent; closes with true once the panel took the ticket.
CommonScaffold {
    id: page

    property int level: 1
    property string subjectError
    property string detailsError

    objectName: "ticketCreatePage"
    title: AppLocalizations.ticketCreate

    TicketForm {
        id: form
        onInvalid: (field, message) => {
            if (field === "subject") {
                page.subjectError = message;
                subjectField.focusInput();
            } else {
                page.detailsError = message;
                detailsInput.forceActiveFocus();
            }
        }
        onSubmitted: BaseNavigator.pop(page, true)
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.height + 32
        clip: true
        Column {
            id: column
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 12
            AuthField {
                id: subjectField
                objectName: "ticketSubjectField"
                label: AppLocalizations.ticketSubject
                hint: AppLocalizations.ticketEnterSubjectPlaceholder
                glyph: "title"
                check: () => page.subjectError
                onTextChanged: page.subjectError = ""
            }
            Text {
                text: AppLocalizations.ticketUrgency
                font.pixelSize: 14 * Theme.textScale
                font.weight: Font.Medium
                color: Theme.colorScheme.onSurface
            }
            Row {
                width: parent.width
                // qmllint disable unqualified
                Repeater {
                    model: [AppLocalizations.ticketPriorityLow, AppLocalizations.ticketPriorityMedium, AppLocalizations.ticketPriorityHigh]
                    delegate: Rectangle {
                        id: segment
                        required property var modelData
                        required property int index
                        objectName: "ticketLevel" + index
                        readonly property bool selected: page.level === index
                        width: column.width / 3
                        height: 40
                        color: selected ? Theme.colorScheme.secondaryContainer : "transparent"
                        border.color: Theme.colorScheme.outline
                        radius: index === 1 ? 0 : 20
                        Text {
                            anchors.centerIn: parent
                            text: (segment.selected ? "✓ " : "") + segment.modelData
                            color: segment.selected ? Theme.colorScheme.onSecondaryContainer : Theme.colorScheme.onSurface
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: page.level = segment.index
                        }
                    }
                }
                // qmllint enable unqualified
            }
            Text {
                text: AppLocalizations.ticketContentDetails
                font.pixelSize: 14 * Theme.textScale
                font.weight: Font.Medium
                color: Theme.colorScheme.onSurface
            }
            Rectangle {
                objectName: "ticketDetailsField"
                width: parent.width
                height: 8 * 20 + 24
                radius: 12
                color: Theme.colorScheme.surfaceContainerHighest
                border.color: page.detailsError.length > 0 ? Theme.colorScheme.error : "transparent"
                ScrollView {
                    anchors.fill: parent
                    TextArea {
                        id: detailsInput
                        objectName: "authInput"
                        wrapMode: TextArea.Wrap
                        placeholderText: AppLocalizations.ticketDescribePlaceholder
                        color: Theme.colorScheme.onSurface
                        placeholderTextColor: Theme.colorScheme.onSurfaceVariant
                        background: null
                        onTextChanged: page.detailsError = ""
                    }
                }
            }
            Text {
                objectName: "ticketDetailsError"
                visible: page.detailsError.length > 0
                text: page.detailsError
                font.pixelSize: 12 * Theme.textScale
                color: Theme.colorScheme.error
            }
            AuthSubmitButton {
                objectName: "ticketSubmitButton"
                label: AppLocalizations.ticketSubmit
                loading: form.submitting
                onClicked: {
                    page.subjectError = "";
                    page.detailsError = "";
                    form.submit(subjectField.text, detailsInput.text, page.level);
                    subjectField.validate();
                }
            }
        }
    }
}
