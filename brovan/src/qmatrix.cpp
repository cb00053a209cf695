#include "qmatrix.h"

#include "../../common/transform_tables.h"
#include "memalloc.h"

int ****level_scale_4x4_luma;
int ****inv_level_scale_4x4_luma;
int *****level_scale_4x4_chroma;
int *****inv_level_scale_4x4_chroma;

void alloc_level_scale(void)
{
  get_mem4Dint(&level_scale_4x4_luma, 2, 6, 4, 4);
  get_mem4Dint(&inv_level_scale_4x4_luma, 2, 6, 4, 4);
  get_mem5Dint(&level_scale_4x4_chroma, 2, 2, 6, 4, 4);
  get_mem5Dint(&inv_level_scale_4x4_chroma, 2, 2, 6, 4, 4);
}

void free_level_scale(void)
{
  free_mem4Dint(level_scale_4x4_luma, 2, 6);
  free_mem4Dint(inv_level_scale_4x4_luma, 2, 6);
  free_mem5Dint(level_scale_4x4_chroma, 2, 2, 6);
  free_mem5Dint(inv_level_scale_4x4_chroma, 2, 2, 6);
  level_scale_4x4_luma = inv_level_scale_4x4_luma = nullptr;
  level_scale_4x4_chroma = inv_level_scale_4x4_chroma = nullptr;
}

void compute_level_scale_4x4(void)
{
  // Flat weight 16 everywhere: the forward multipliers as they are, the inverse scales 16 times
  // the normalisation values.
  for (int intra = 0; intra < 2; intra++)
    for (int k = 0; k < 6; k++)
      for (int u = 0; u < 4; u++)
        for (int v = 0; v < 4; v++) {
          level_scale_4x4_luma[intra][k][u][v] = quant_coef_4x4[k][u][v];
          inv_level_scale_4x4_luma[intra][k][u][v] = dequant_coef_4x4[k][u][v] << 4;
          for (int uv = 0; uv < 2; uv++) {
            level_scale_4x4_chroma[uv][intra][k][u][v] = quant_coef_4x4[k][u][v];
            inv_level_scale_4x4_chroma[uv][intra][k][u][v] = dequant_coef_4x4[k][u][v] << 4;
          }
        }
}
