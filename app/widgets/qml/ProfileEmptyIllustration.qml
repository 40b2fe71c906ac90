import Norvane.Widgets

EmptyIllustrationFrame {
    assetPath: "assets/images/empty/profile.svg"
}
