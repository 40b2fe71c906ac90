import Norvane.Widgets

EmptyIllustrationFrame {
    assetPath: "assets/images/empty/script.svg"
}
