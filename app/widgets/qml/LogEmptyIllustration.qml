import Norvane.Widgets

EmptyIllustrationFrame {
    assetPath: "assets/images/empty/log.svg"
}
