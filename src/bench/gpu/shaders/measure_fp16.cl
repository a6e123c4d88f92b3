
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
__kernel void measure_fp16(__global float *out) {
    size_t i = get_global_id(0);
    half a = (half)(float)(i & 255);
    for (int j = 0; j < 1024; ++j) {
        a = fma(a, (half)1.0f, (half)1.0f);
    }
    out[i] = (float)a;
}
