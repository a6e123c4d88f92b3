void pelmora_hw_anchor() {}
