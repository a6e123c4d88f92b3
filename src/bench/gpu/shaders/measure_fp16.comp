#version 450
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
// 16-bit floating-point throughput: one chain of fused multiply-adds that counts up
// from i mod 256 by one per step, exact in half precision up to 2048.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) writeonly buffer Out {
    float v[];
} o;

void main() {
    uint i = gl_GlobalInvocationID.x;
    float16_t a = float16_t(float(i & 255u));
    for (int j = 0; j < 1024; ++j) {
        a = fma(a, float16_t(1.0), float16_t(1.0));
    }
    o.v[i] = float(a);
}
