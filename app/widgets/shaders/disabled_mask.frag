#version 440
// A lightened greyscale: red, green and blue each become
// 0.2126 R + 0.7152 G + 0.0722 B + 30/255 of the straight (not
// premultiplied) colour; alpha is kept.
layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
};
layout(binding = 1) uniform sampler2D source;

void main() {
    vec4 c = texture(source, qt_TexCoord0);
    vec3 straight = c.a > 0.0 ? c.rgb / c.a : vec3(0.0);
    float grey = min(dot(straight, vec3(0.2126, 0.7152, 0.0722)) + 30.0 / 255.0, 1.0);
    fragColor = vec4(vec3(grey) * c.a, c.a) * qt_Opacity;
}
