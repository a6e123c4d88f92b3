
__kernel void measure(__global float *out) {
    size_t i = get_global_id(0);
    float a = (float)(i & 255) * 0.03125f;
    float b = a + 1.0f;
    for (int j = 0; j < 1024; ++j) {
        a = fma(a, 0.999f, 0.125f);
        b = fma(b, 0.997f, 0.25f);
    }
    out[i] = a + b;
}
