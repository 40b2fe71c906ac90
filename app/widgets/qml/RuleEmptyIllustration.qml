import Norvane.Widgets

EmptyIllustrationFrame {
    assetPath: "assets/images/empty/rule.svg"
}
