import Norvane.Widgets

EmptyIllustrationFrame {
    assetPath: "assets/images/empty/connection.svg"
}
