void pelmora_bench_anchor() {}
