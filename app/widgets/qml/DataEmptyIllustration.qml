import Norvane.Widgets

EmptyIllustrationFrame {
    assetPath: "assets/images/empty/data.svg"
}
