import Norvane.Widgets

EmptyIllustrationFrame {
    assetPath: "assets/images/empty/proxy.svg"
}
