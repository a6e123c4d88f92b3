#version 450
// 32-bit floating-point throughput: two independent chains of fused multiply-adds.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) writeonly buffer Out {
    float v[];
} o;

void main() {
    uint i = gl_GlobalInvocationID.x;
    float a = float(i & 255u) * 0.03125;
    float b = a + 1.0;
    for (int j = 0; j < 1024; ++j) {
        a = fma(a, 0.999, 0.125);
        b = fma(b, 0.997, 0.25);
    }
    o.v[i] = a + b;
}
