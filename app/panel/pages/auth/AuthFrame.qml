import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Norvane.Theme
import Norvane.Widgets
import Norvane.PanelPages

// The frame of the sign-in family. From 800 wide: the brand panel (40 %)
// beside the form (60 %, at most 420 wide, scrolling). Narrower: a hero
// with the brand and the top actions, and the form on a card that overlaps
// the hero's lower 52 px.
Item {
    id: frame

    default property alias content: formColumn.data
    // Small buttons at the top right of the narrow hero / over the wide form.
    property alias topActions: topRow.data
    property bool showBack: false
    readonly property bool narrow: width < 800
    readonly property real textFactor: Math.max(0, Math.min(1, Theme.textScale - 1))
    signal back()

    // The logo's decoding size for `side` on screen (up to 3x), square and
    // set whole: a height bound to the width of the same size value loops.
    function logoSourceSize(side) {
        const pixels = Math.round(side * Math.min(3, Math.max(1, Screen.devicePixelRatio)));
        return Qt.size(pixels, pixels);
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.colorScheme.surface
    }

    // Wide: the brand panel.
    Rectangle {
        id: brand

        objectName: "authBrandPanel"
        visible: !frame.narrow
        width: frame.width * 0.4
        height: frame.height
        clip: true
        color: "transparent"

        // The gradient and its shapes; the shapes grow stronger once the carousel shows.
        AuthBackdrop {
            objectName: "authBackdrop"
            anchors.fill: parent
            part: "backdrop"
            colorScheme: Theme.colorScheme
            dark: Theme.dark
            carouselReady: carousel.ready
        }
        // The reseller's pictures, a page each, turned every 5 s or by a
        // swipe. The carousel is built while still invisible and fades in
        // once a picture of its list has been on screen (here or on an
        // earlier page of the family); a list whose pictures all failed is
        // not built again.
        Item {
            id: carousel

            property int index: 0
            property bool readyHere: false
            // The pages whose picture has loaded, by index.
            property var loaded: ({})
            readonly property var files: PanelAuth.carouselFiles
            readonly property int count: files.length
            readonly property bool built: count > 0 && !PanelAuth.carouselFailed
            readonly property bool ready: built && (readyHere || PanelAuth.carouselReady)

            // The page on screen has its picture: the carousel can show.
            function announceIfShown() {
                if (carousel.loaded[carousel.index] === true && !carousel.readyHere) {
                    carousel.readyHere = true;
                    PanelAuth.carouselPictureShown();
                }
            }

            objectName: "authCarouselLayer"
            anchors.fill: parent
            visible: built
            opacity: ready ? 1 : 0
            Behavior on opacity {
                NumberAnimation {
                    duration: Kit.motionDuration(180)
                    easing.type: Easing.OutCubic
                }
            }
            onFilesChanged: {
                if (carousel.index >= carousel.count && carousel.count > 0)
                    pages.currentIndex = 0;
            }
            ListView {
                id: pages

                objectName: "authCarouselPages"
                anchors.fill: parent
                orientation: ListView.Horizontal
                snapMode: ListView.SnapOneItem
                highlightRangeMode: ListView.StrictlyEnforceRange
                highlightMoveVelocity: -1
                highlightMoveDuration: Kit.motionDuration(500)
                boundsBehavior: Flickable.StopAtBounds
                // The neighbouring pages are made ahead.
                cacheBuffer: Math.max(0, width)
                interactive: carousel.count > 1
                clip: true
                // A count, not the list: a picture arriving does not rebuild
                // the pages or move the view.
                model: carousel.count
                delegate: Image {
                    required property int index

                    objectName: "authCarousel"
                    width: pages.width // qmllint disable unqualified
                    height: pages.height // qmllint disable unqualified
                    source: carousel.files[index] || "" // qmllint disable unqualified
                    fillMode: Image.PreserveAspectCrop
                    asynchronous: true
                    smooth: false
                    Accessible.ignored: true
                    onStatusChanged: {
                        if (status === Image.Ready) {
                            const marks = carousel.loaded;
                            marks[index] = true;
                            carousel.loaded = marks;
                            carousel.announceIfShown();
                        } else if (status === Image.Error) {
                            PanelAuth.carouselPictureFailed(index);
                        }
                    }
                }
                onCurrentIndexChanged: {
                    carousel.index = currentIndex;
                    PanelAuth.carouselShown(currentIndex);
                    carousel.announceIfShown();
                }
            }
            Timer {
                interval: 5000
                repeat: true
                running: !frame.narrow && carousel.count > 1 && !Kit.reducedMotion
                onTriggered: pages.currentIndex = (pages.currentIndex + 1) % carousel.count
            }
        }
        AuthBackdrop {
            objectName: "authScrim"
            anchors.fill: parent
            part: "scrim"
            colorScheme: Theme.colorScheme
            dark: Theme.dark
            carouselReady: carousel.ready
        }
        // One bar per picture, the current one long; it takes no input.
        Row {
            objectName: "authCarouselIndicator"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 80
            spacing: 8
            visible: carousel.visible && carousel.count >= 2
            opacity: carousel.opacity
            Repeater {
                model: carousel.count
                Rectangle {
                    required property int index
                    readonly property bool current: index === carousel.index // qmllint disable unqualified

                    objectName: "authCarouselBar"
                    width: current ? 24 : 8
                    height: 8
                    radius: 4
                    color: "white"
                    opacity: current ? 1 : 0.4
                    Behavior on width {
                        NumberAnimation {
                            duration: Kit.motionDuration(300)
                        }
                    }
                    Behavior on opacity {
                        NumberAnimation {
                            duration: Kit.motionDuration(300)
                        }
                    }
                }
            }
        }
        Column {
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 16
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 112
                height: 112
                radius: 56
                color: Theme.withOpacity("white", 0.18)
                CommonIcon {
                    anchors.centerIn: parent
                    visible: wideLogo.status !== Image.Ready
                    glyph: "shield"
                    size: 80
                    color: "white"
                }
                Image {
                    id: wideLogo
                    objectName: "authLogo"
                    anchors.centerIn: parent
                    width: 80
                    height: 80
                    source: PanelAuth.logoSource
                    sourceSize: frame.logoSourceSize(80)
                    fillMode: Image.PreserveAspectFit
                    asynchronous: true
                }
            }
            Text {
                objectName: "authProductName"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: PanelAuth.productName
                font.pixelSize: 34 * Theme.textScale
                font.bold: true
                color: "white"
            }
            Text {
                visible: PanelAuth.description.length > 0
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: PanelAuth.description
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                color: "white"
            }
        }
    }

    // Narrow: the hero behind the card.
    Rectangle {
        id: hero

        readonly property bool compact: frame.height < 500
        readonly property real baseHeight: (compact ? 150 : (PanelAuth.description.length > 0 ? 246 : 212)) + 56 * frame.textFactor
        readonly property real bodyHeight: Math.min(baseHeight, Math.max(104, frame.height * (compact ? 0.26 : 0.34)))

        visible: frame.narrow
        width: frame.width
        height: bodyHeight + 52
        AuthBackdrop {
            objectName: "authHeroBackdrop"
            anchors.fill: parent
            part: "hero"
            colorScheme: Theme.colorScheme
            dark: Theme.dark
        }
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.top: parent.top
            anchors.topMargin: 44
            spacing: 6
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 68
                height: 68
                radius: 34
                color: Theme.withOpacity("white", 0.2)
                CommonIcon {
                    anchors.centerIn: parent
                    visible: narrowLogo.status !== Image.Ready
                    glyph: "shield"
                    size: 48
                    color: "white"
                }
                Image {
                    id: narrowLogo
                    anchors.centerIn: parent
                    width: 48
                    height: 48
                    source: PanelAuth.logoSource
                    sourceSize: frame.logoSourceSize(48)
                    fillMode: Image.PreserveAspectFit
                    asynchronous: true
                }
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: PanelAuth.productName
                font.pixelSize: 22 * Theme.textScale
                font.bold: true
                color: "white"
            }
            Text {
                visible: !hero.compact && PanelAuth.description.length > 0
                width: Math.min(frame.width - 40, 400)
                horizontalAlignment: Text.AlignHCenter
                text: PanelAuth.description
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: "white"
            }
        }
    }

    Flickable {
        id: scroller

        x: frame.narrow ? 0 : brand.width
        width: frame.narrow ? frame.width : frame.width - brand.width
        height: frame.height
        contentHeight: frame.narrow ? card.y + card.height + 24 : Math.max(height, formColumn.height + 64)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Rectangle {
            id: card

            readonly property real cardWidth: frame.narrow ? Math.min(430, frame.width - 36) : Math.min(420, scroller.width - 160)

            x: (scroller.width - cardWidth) / 2 - (frame.narrow ? 20 : 0)
            y: frame.narrow ? hero.height - 52 : Math.max(32, (scroller.height - formColumn.height) / 2)
            width: cardWidth + (frame.narrow ? 40 : 0)
            height: formColumn.height + (frame.narrow ? 48 : 0)
            radius: frame.narrow ? 16 : 0
            color: frame.narrow ? (Theme.dark ? Theme.colorScheme.surfaceContainer : Theme.colorScheme.surfaceContainerLowest) : "transparent"
            border.width: frame.narrow ? 1 : 0
            border.color: Theme.colorScheme.outlineVariant

            Column {
                id: formColumn

                x: frame.narrow ? 20 : 0
                y: frame.narrow ? 24 : 0
                width: card.cardWidth
                spacing: 16
            }
        }
    }

    AuthMenus {
        visible: !frame.narrow
        x: 20
        y: 20
        showLanguageLabel: true
    }
    AuthMenus {
        visible: frame.narrow
        anchors.right: topRow.left
        anchors.rightMargin: 8
        anchors.verticalCenter: topRow.verticalCenter
    }
    Row {
        id: topRow

        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: frame.narrow ? 12 : 20
        anchors.rightMargin: 20
        spacing: 8
    }
    ToolButton {
        objectName: "authBackButton"
        visible: frame.showBack && frame.narrow
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.margins: 12
        contentItem: CommonIcon {
            glyph: "arrow_back"
            size: 22
            color: "white"
        }
        onClicked: frame.back()
    }
}
