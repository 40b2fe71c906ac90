import Norvane.Widgets

// A pushed page of the laptop and desktop views: it fades in over 200 ms,
// linearly, without moving, and fades out the same way.
CommonRoute {
    duration: 200
    sharedAxis: false
}
